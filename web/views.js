// The views besides the results (a message in its conversation, the chats) in the page's address,
// with back and forward between them; and above the results the timeline and the export links.
import { agent, exportAddress } from "./api.js";
import { createChats } from "./chats.js";
import { createConversation } from "./conversation.js";
import { $, errorText, showNotice, state, ui } from "./pageState.js";
import {
    countText,
    exportRequest,
    queryFromParams,
    queryToParams,
    sameQuery,
    searchRequest,
    viewFromParams,
    viewToParams,
} from "./text.js";
import { finerUnit, renderTimeline, timelineKeys } from "./timeline.js";

// `page` holds the search page's functions the views call back: ask, startSearch, fillForm and
// queryFromForm.
export function initViews(page) {
    const { ask, startSearch, fillForm, queryFromForm } = page;

    // ---- The timeline and the export of the results ----------------------------------------------

    // The timeline of a query's matches; a short span asks again for finer periods (years to months
    // to days).
    async function showTimeline(query, key, unit, buckets) {
        state.timelineOf = key;
        const finer = finerUnit(buckets, unit);
        if (finer) {
            try {
                const answer = await ask(() => agent.search({ ...searchRequest(query, 0), size: 1, timeline: finer }));
                if (key !== state.timelineOf) return;
                buckets = answer.timeline;
                unit = finer;
            } catch {
                // the coarser bars stay
            }
        }
        if (key !== state.timelineOf) return;
        renderTimeline(ui.timeline, buckets, unit, chooseBucket);
        ui.timeline.figure.dataset.unit = unit;
    }

    // A bar narrows the dates to its period and searches again; the count, which says what was
    // found, takes the focus.
    function chooseBucket({ fromDay, toDay }) {
        ui.fromDay.value = fromDay;
        ui.toDay.value = toDay;
        showNotice("");
        startSearch(queryFromForm(), 0, "push");
        ui.count.focus({ preventScroll: true });
    }

    timelineKeys(ui.timeline.bars);

    // The page puts the results back where they were itself, after they are shown again.
    history.scrollRestoration = "manual";

    function showSearchExport(query, count) {
        ui.searchExport.hidden = count === 0;
        const request = exportRequest(query);
        for (const format of ["csv", "html", "txt"]) {
            const link = $(`export-search-${format}`);
            link.href = exportAddress(request, format);
            link.setAttribute("aria-label", `Export all ${countText(count)} found as ${link.textContent}`);
        }
    }

    // ---- Views: the results, a conversation, the chats ---------------------------------------------

    const conversation = createConversation({ ask, errorText, onBack: leaveConversation });
    const chats = createChats({
        ask,
        errorText,
        onOpen: (chat) => goTo({ view: "chat", chat: chat.name }, { title: chat.title, from: { opened: chat.name } }),
        onNavigate: ({ filter, page }) => goTo({ view: "chats", filter, page }),
    });

    function showView(view) {
        state.view = view;
        ui.form.hidden = view !== "search";
        ui.results.hidden = view !== "search" || !ui.setup.hidden;
        conversation.section.hidden = view !== "conversation";
        chats.section.hidden = view !== "chats";
        if (view !== "conversation") conversation.close();
        for (const link of ui.views) {
            const mine = link.dataset.view === (view === "chats" ? "chats" : "search");
            if (mine) link.setAttribute("aria-current", "page");
            else link.removeAttribute("aria-current");
        }
    }

    // The address of a view opened from the query in the form.
    function addressOfView(view) {
        const base = view.view === "chats" ? new URLSearchParams() : queryToParams(queryFromForm(), state.page);
        const params = viewToParams(view, base).toString();
        return location.pathname + (params ? `?${params}` : "");
    }

    // Opens a view as a new entry of the history; where the reader was stays in the entry left.
    function goTo(view, extra = {}) {
        history.replaceState({ ...(history.state || {}), scrollY: window.scrollY, ...(extra.from || {}) }, "", location.href);
        history.pushState({ inPage: true, title: extra.title }, "", addressOfView(view));
        applyLocation();
    }

    function openRow(li) {
        if (!li || !li.dataset.url) return;
        goTo({ view: "message", url: li.dataset.url }, { from: { opened: li.dataset.url } });
    }

    // Back from a conversation: the entry before it when this page made it, else its parent view.
    function leaveConversation(shown) {
        if (history.state && history.state.inPage) {
            history.back();
            return;
        }
        const parent = shown && shown.mode === "chat" ? { view: "chats" } : { view: "search" };
        history.replaceState(null, "", addressOfView(parent));
        applyLocation();
    }

    // The row's own controls keep their meaning; a click elsewhere on the row, or Enter on the row
    // itself, opens the message in its conversation.
    ui.items.addEventListener("click", (event) => {
        if (event.target.closest("a, button, input, label")) return;
        if (String(window.getSelection()).trim()) return; // text being selected
        openRow(event.target.closest(".item"));
    });
    ui.items.addEventListener("keydown", (event) => {
        if (event.key === "Enter" && event.target.classList.contains("item")) {
            event.preventDefault();
            openRow(event.target);
        }
    });

    for (const link of ui.views)
        link.addEventListener("click", (event) => {
            if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
            event.preventDefault();
            if (link.dataset.view === "chats") goTo({ view: "chats", filter: "", page: 0 });
            else goTo({ view: "search" });
        });

    // Shows what the address names. Results already shown for the same query and page come back as
    // they were, scrolled where they were, with the focus on the row that was opened.
    function applyLocation({ initial = false } = {}) {
        const params = new URLSearchParams(location.search);
        const { query, page } = queryFromParams(params);
        const view = viewFromParams(params);
        const remembered = history.state || {};
        if (view.view === "message" || view.view === "chat") {
            fillForm(query);
            showView("conversation");
            if (view.view === "message") conversation.openMessage({ account: query.account, url: view.url, searchText: query.text });
            else conversation.openChat({ account: query.account, name: view.chat, title: remembered.title });
            return;
        }
        if (view.view === "chats") {
            const returning = chats.section.hidden && remembered.opened;
            showView("chats");
            chats.show({ account: query.account, filter: view.filter, page: view.page, focus: !returning }).then(() => {
                if (!returning) return;
                window.scrollTo(0, remembered.scrollY || 0);
                const row = chats.rowOf(remembered.opened);
                if (row) row.focus({ preventScroll: true });
            });
            return;
        }
        const wasHidden = state.view !== "search";
        fillForm(query);
        showView("search");
        if (!initial && wasHidden && state.query && sameQuery(query, state.query) && page === state.page && ui.items.children.length) {
            window.scrollTo(0, remembered.scrollY || 0);
            const row = [...ui.items.children].find((li) => li.dataset.url === remembered.opened);
            if (row) row.focus({ preventScroll: true });
            return;
        }
        showNotice("");
        startSearch(query, page);
    }

    return { applyLocation, showTimeline, showSearchExport };
}
