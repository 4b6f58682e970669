// The conversation view: a found message among the messages before and after it, or a whole chat
// from its newest message back; earlier and later messages come as the reader scrolls or asks.
import { agent, exportAddress } from "./api.js";
import { shownAccount } from "./pageState.js";
import { renderMessage } from "./render.js";
import { chatTitle, participantNames } from "./text.js";

const AROUND = 20; // messages asked for on either side of the found one, and per "Earlier"/"Later"
const CHAT_PAGE = 30; // messages of a whole chat per request

const $ = (id) => document.getElementById(id);

export function createConversation({ ask, errorText, onBack }) {
    const ui = {
        section: $("conversation"),
        back: $("conv-back"),
        title: $("conv-title"),
        people: $("conv-people"),
        status: $("conv-status"),
        earlier: $("conv-earlier"),
        later: $("conv-later"),
        items: $("conv-items"),
        exportLinks: { csv: $("export-conv-csv"), html: $("export-conv-html"), txt: $("export-conv-txt") },
    };
    // What is shown: {mode: "message"|"chat", account, url, name, searchText, hasEarlier, hasLater}.
    let shown = null;
    let seq = 0;
    let loading = false;
    // Scrolling loads more only once the reader has scrolled by hand, not while the view opens.
    let armed = false;

    const request = (extra) => (shown.account ? { skypeId: shown.account, ...extra } : { ...extra });

    function setStatus(text) {
        ui.status.textContent = text;
    }

    function showChat(chat, items) {
        const name = (chat && chat.name) || shown.name || (items[0] && items[0].chatName) || "";
        shown.name = name;
        const title = (chat && chat.title) || shown.title || (items[0] && chatTitle(items[0])) || name;
        ui.title.textContent = title;
        const people = participantNames(chat && chat.participants, shownAccount(shown.account));
        // A one-to-one chat is named by the other person already; a group's people are listed.
        ui.people.textContent = people.length > 1 ? `With ${people.join(", ")}` : "";
        ui.people.hidden = people.length < 2;
        for (const [format, link] of Object.entries(ui.exportLinks)) {
            link.href = exportAddress(request({ name }), format);
            link.setAttribute("aria-label", `Export this conversation as ${link.textContent}`);
        }
        ui.section.querySelector(".export").hidden = !name;
    }

    function showMore() {
        ui.earlier.hidden = !shown.hasEarlier;
        ui.later.hidden = !shown.hasLater;
        const n = ui.items.children.length;
        setStatus(n === 1 ? "1 message shown." : `${n} messages shown.`);
    }

    function fresh(items) {
        const known = new Set([...ui.items.children].map((li) => li.dataset.url));
        return items.filter((item) => item && item.url && !known.has(item.url));
    }

    function reset() {
        seq++;
        loading = false;
        armed = false;
        ui.items.replaceChildren();
        ui.title.textContent = "Loading the conversation…";
        ui.people.textContent = "";
        ui.earlier.hidden = ui.later.hidden = true;
        setStatus("Loading…");
    }

    async function openMessage({ account, url, searchText }) {
        shown = { mode: "message", account, url, searchText, hasEarlier: false, hasLater: false };
        reset();
        const mine = seq;
        let answer;
        try {
            answer = await ask(() => agent.context(request({ url, before: AROUND, after: AROUND })));
        } catch (error) {
            if (mine !== seq) return;
            ui.title.textContent = "The conversation";
            setStatus(error.status === 404 ? "This message is no longer in the history." : errorText(error, "show the conversation"));
            return;
        }
        if (mine !== seq) return;
        const items = Array.isArray(answer.items) ? answer.items : [];
        shown.hasEarlier = Boolean(answer.hasEarlier);
        shown.hasLater = Boolean(answer.hasLater);
        showChat(answer.chat, items);
        ui.items.replaceChildren(...items.map((item) => renderMessage(item, { hit: item.url === url, searchText })));
        showMore();
        const hit = ui.items.querySelector(".hit");
        if (hit) {
            hit.focus({ preventScroll: true });
            hit.scrollIntoView({ block: "center" });
        } else {
            ui.title.focus();
        }
    }

    async function openChat({ account, name, title }) {
        shown = { mode: "chat", account, name, title, hasEarlier: false, hasLater: false };
        reset();
        const mine = seq;
        let answer;
        try {
            answer = await ask(() => agent.chatMessages(request({ name, size: CHAT_PAGE })));
        } catch (error) {
            if (mine !== seq) return;
            ui.title.textContent = title || name;
            setStatus(errorText(error, "show the chat"));
            return;
        }
        if (mine !== seq) return;
        const items = (Array.isArray(answer.items) ? answer.items : []).slice().reverse();
        shown.hasEarlier = "hasEarlier" in answer ? Boolean(answer.hasEarlier) : items.length >= CHAT_PAGE;
        showChat(answer.chat || { name, title }, items);
        ui.items.replaceChildren(...items.map((item) => renderMessage(item)));
        showMore();
        ui.title.focus({ preventScroll: true });
        const last = ui.items.lastElementChild;
        if (last) last.scrollIntoView({ block: "end" });
    }

    // Messages before the first one shown; the reader's place on the screen stays where it was.
    async function loadEarlier() {
        if (!shown || loading || !shown.hasEarlier) return;
        loading = true;
        const mine = seq;
        setStatus("Loading earlier messages…");
        try {
            let items;
            if (shown.mode === "message") {
                const first = ui.items.firstElementChild.dataset.url;
                const answer = await ask(() => agent.context(request({ url: first, before: AROUND, after: 0 })));
                items = Array.isArray(answer.items) ? answer.items : [];
                shown.hasEarlier = Boolean(answer.hasEarlier);
            } else {
                const oldest = ui.items.firstElementChild;
                const before = oldest ? Number(oldest.dataset.time) : undefined;
                const answer = await ask(() => agent.chatMessages(request({ name: shown.name, beforeTimeStamp: before, size: CHAT_PAGE })));
                const got = Array.isArray(answer.items) ? answer.items : [];
                items = got.slice().reverse();
                shown.hasEarlier = "hasEarlier" in answer ? Boolean(answer.hasEarlier) : got.length >= CHAT_PAGE;
            }
            if (mine !== seq) return;
            const added = fresh(items);
            const scroller = document.scrollingElement;
            const height = scroller.scrollHeight;
            ui.items.prepend(...added.map((item) => renderMessage(item)));
            scroller.scrollTop += scroller.scrollHeight - height;
            if (!added.length) shown.hasEarlier = false;
            showMore();
        } catch (error) {
            if (mine === seq) setStatus(errorText(error, "load earlier messages"));
        } finally {
            if (mine === seq) loading = false;
        }
    }

    async function loadLater() {
        if (!shown || loading || !shown.hasLater || shown.mode !== "message") return;
        loading = true;
        const mine = seq;
        setStatus("Loading later messages…");
        try {
            const last = ui.items.lastElementChild.dataset.url;
            const answer = await ask(() => agent.context(request({ url: last, before: 0, after: AROUND })));
            if (mine !== seq) return;
            const added = fresh(Array.isArray(answer.items) ? answer.items : []);
            shown.hasLater = Boolean(answer.hasLater) && added.length > 0;
            ui.items.append(...added.map((item) => renderMessage(item)));
            showMore();
        } catch (error) {
            if (mine === seq) setStatus(errorText(error, "load later messages"));
        } finally {
            if (mine === seq) loading = false;
        }
    }

    // The button keeps the keyboard's place: after loading, the focus goes to the first new message.
    async function byButton(load, button, pick) {
        const before = new Set([...ui.items.children]);
        await load();
        const added = [...ui.items.children].filter((li) => !before.has(li));
        const target = pick(added);
        if (target) {
            target.tabIndex = -1;
            target.focus();
        } else if (!button.hidden) {
            button.focus();
        }
    }

    ui.earlier.addEventListener("click", () => byButton(loadEarlier, ui.earlier, (added) => added[added.length - 1]));
    ui.later.addEventListener("click", () => byButton(loadLater, ui.later, (added) => added[0]));
    ui.back.addEventListener("click", () => onBack(shown));

    const watcher = new IntersectionObserver((entries) => {
        if (!armed || ui.section.hidden) return;
        for (const entry of entries) {
            if (!entry.isIntersecting) continue;
            if (entry.target === ui.earlier) loadEarlier();
            else if (entry.target === ui.later) loadLater();
        }
    });
    watcher.observe(ui.earlier);
    watcher.observe(ui.later);
    const arm = () => {
        if (!ui.section.hidden && !armed && shown) {
            armed = true;
            // What came into view while unarmed is looked at again.
            watcher.unobserve(ui.earlier);
            watcher.unobserve(ui.later);
            watcher.observe(ui.earlier);
            watcher.observe(ui.later);
        }
    };
    for (const type of ["wheel", "touchmove"]) window.addEventListener(type, arm, { passive: true });
    window.addEventListener("keydown", (event) => {
        if (["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", " "].includes(event.key)) arm();
    });

    return {
        section: ui.section,
        openMessage,
        openChat,
        shown: () => shown,
        close() {
            seq++;
            shown = null;
        },
    };
}
