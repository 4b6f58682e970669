// The search page: wires the form, the results, the client controls, the cache, the cloud state
// and the log to the agent, and keeps what it shows honest when the agent goes away.
import { agent } from "./api.js";
import { $, LOG_DETAIL, errorText, showNotice, state, ui } from "./pageState.js";
import { renderItems, renderLog } from "./render.js";
import { initSetup } from "./setup.js";
import {
    PAGE_SIZE,
    clientStatusText,
    cloudState,
    countText,
    emptyAdvice,
    guidOfUrl,
    importText,
    pageCount,
    preparationNeed,
    queryFromParams,
    queryProblem,
    queryToParams,
    sameQuery,
    searchRequest,
    searchedText,
} from "./text.js";
import { timelineUnit } from "./timeline.js";
import { initViews } from "./views.js";

// ---- The agent answering or not ---------------------------------------------------------------

// Controls that need the agent; each is enabled only while the agent answers and nothing else
// holds it.
const agentControls = () => [ui.start, ui.stop, ui.refreshCache, ui.searchButton, ui.setupStart];

function updateControls() {
    for (const control of agentControls()) control.disabled = !state.agentUp || state.busy.has(control);
    ui.refreshCache.disabled ||= state.preparing;
    ui.setupStart.disabled ||= state.preparing;
    showChosen();
    showPager();
}

function agentDown() {
    if (!state.agentUp) return;
    state.agentUp = false;
    document.body.dataset.agent = "down";
    ui.offline.textContent =
        "The agent does not answer, so nothing can be searched right now. The results below are from before and may be out of date. This page tries again every few seconds; if the agent stays away, start Plovik Chat Search from the applications menu.";
    ui.offline.hidden = false;
    ui.results.inert = true;
    ui.clientStatus.textContent = "Chat client: unknown";
    ui.clientStatus.dataset.ok = "no";
    ui.clientAccount.textContent = "";
    ui.cloudStatus.textContent = "Backup: unknown";
    ui.cloudStatus.dataset.ok = "no";
    ui.cloudDetail.textContent = "";
    ui.importLine.hidden = true;
    updateControls();
    scheduleHealth(2000);
}

function agentBack() {
    if (state.agentUp) return;
    state.agentUp = true;
    delete document.body.dataset.agent;
    ui.offline.hidden = true;
    ui.offline.textContent = "";
    ui.results.inert = false;
    updateControls();
    refreshClientStatus();
    // What was shown may have changed meanwhile: search again, or search what was typed meanwhile.
    const shown = state.pending || (state.query && { query: state.query, page: state.page });
    state.pending = null;
    if (state.preparing) return;
    const typed = queryFromForm();
    if (shown && sameQuery(typed, shown.query)) startSearch(shown.query, shown.page);
    else startSearch(typed, 0, "push");
}

// Every request of the page goes through here: a request that finds no agent marks it down.
async function ask(call) {
    try {
        const answer = await call();
        if (!state.agentUp) agentBack();
        return answer;
    } catch (error) {
        if (error.status === 0) agentDown();
        throw error;
    }
}

let healthTimer = 0;
function scheduleHealth(ms) {
    clearTimeout(healthTimer);
    healthTimer = setTimeout(checkHealth, ms);
}

// "/info" now and then: whether the agent answers, the client's and the cloud's state.
async function checkHealth() {
    try {
        const info = await ask(agent.info);
        showInfo(info);
    } catch {
        // agentDown() has shown it
    }
    scheduleHealth(state.agentUp ? 5000 : 2000);
}

function showInfo(info) {
    state.info = info;
    if (info.skypeStatus) showClientStatus(info.skypeStatus);
    showCloud(info);
    showAccounts(info);
}

// ---- Search -----------------------------------------------------------------------------------

function queryFromForm() {
    return {
        text: ui.text.value,
        people: ui.people.value.trim(),
        fromDay: ui.fromDay.value,
        toDay: ui.toDay.value,
        account: ui.account.value,
    };
}

function fillForm(query) {
    ui.text.value = query.text || "";
    ui.people.value = query.people || "";
    ui.fromDay.value = query.fromDay || "";
    ui.toDay.value = query.toDay || "";
    if (query.account && ![...ui.account.options].some((o) => o.value === query.account))
        ui.account.append(new Option(query.account, query.account));
    ui.account.value = query.account || "";
    if (query.account) ui.accountField.hidden = false;
}

// The address of a query and page, for bookmarks and for back and forward.
function addressOf(query, page) {
    const params = queryToParams(query, page).toString();
    return location.pathname + (params ? `?${params}` : "");
}

function afterPaint(fn) {
    requestAnimationFrame(() => setTimeout(fn, 0));
}

// A form problem shown beside the fields, and nothing searched.
function showDateProblem(text) {
    ui.dateProblem.textContent = text;
    ui.dateProblem.hidden = !text;
    for (const field of [ui.fromDay, ui.toDay]) {
        if (text) field.setAttribute("aria-invalid", "true");
        else field.removeAttribute("aria-invalid");
    }
}

// Results that no longer match what the form asks are taken away, with the reason in the count.
function clearResults(reason) {
    state.searchSeq++;
    state.query = null;
    state.count = 0;
    state.page = state.wantedPage = 0;
    ui.items.replaceChildren();
    ui.emptyHelp.hidden = true;
    ui.timeline.figure.hidden = true;
    state.timelineOf = "";
    ui.searchExport.hidden = true;
    ui.count.textContent = reason;
    ui.results.dataset.state = "idle";
    ui.results.removeAttribute("aria-busy");
    showPager();
    showChosen();
}

// Searches unless the form cannot find anything or the cache is missing; `how` is "push" for a
// new search of the form, "replace" for a page of the same one, "none" for back and forward.
function startSearch(query, page, how = "none") {
    const problem = queryProblem(query);
    showDateProblem(problem);
    if (how === "push" && location.search !== addressOf(query, page).slice(location.pathname.length))
        history.pushState(null, "", addressOf(query, page));
    else if (how === "replace") history.replaceState(null, "", addressOf(query, page));
    if (problem) {
        clearResults("Nothing was searched: the dates are in the wrong order.");
        return;
    }
    if (!state.agentUp || state.preparing) {
        state.pending = { query, page };
        if (!state.agentUp) return;
        clearResults("The search runs once the chat history is copied.");
        return;
    }
    if (state.info && preparationNeed(state.info, query.account) !== "ready" && preparationNeed(state.info, query.account) !== "unknown") {
        state.pending = { query, page };
        showSetup(preparationNeed(state.info, query.account), query.account);
        clearResults("The search runs once the chat history is copied.");
        return;
    }
    if (!ui.setup.hidden) hideSetup();
    runSearch(query, page);
}

// Says what in the typed query cannot be read ("unclosed quotation mark at 12"); none hides it.
function showQueryProblem(reason) {
    const problem = document.getElementById("query-problem");
    problem.textContent = reason ? `The search words cannot be read: ${reason}.` : "";
    problem.hidden = !reason;
    if (reason) ui.text.setAttribute("aria-invalid", "true");
    else ui.text.removeAttribute("aria-invalid");
}

async function runSearch(query, page, { toTop = false } = {}) {
    const seq = ++state.searchSeq;
    showQueryProblem("");
    state.wantedPage = page;
    ui.results.dataset.state = "searching";
    ui.results.setAttribute("aria-busy", "true");
    let answer;
    const request = searchRequest(query, page);
    const timelineKey = `?${queryToParams(query)}`; // never "", which means no timeline
    if (timelineKey !== state.timelineOf) request.timeline = timelineUnit(query.fromDay, query.toDay);
    try {
        try {
            answer = await ask(() => agent.search(request));
        } catch (error) {
            // A timeline the agent refuses (too many periods) leaves the results without one.
            if (!request.timeline || error.status !== 400 || /^Query: /.test(error.message)) throw error;
            delete request.timeline;
            answer = await ask(() => agent.search(request));
        }
    } catch (error) {
        if (seq !== state.searchSeq) return;
        state.wantedPage = state.page;
        ui.results.removeAttribute("aria-busy");
        if (error.status === 0) {
            // The results stay greyed under the notice until the agent is back and searches again.
            state.pending = { query, page };
            ui.results.dataset.state = "error";
            return;
        }
        // A missing cache is a step to take, not an error.
        if (error.status === 500) {
            try {
                const info = await ask(agent.info);
                showInfo(info);
                const need = preparationNeed(info, query.account);
                if (need === "prepare" || need === "no-accounts") {
                    state.pending = { query, page };
                    showSetup(need, query.account);
                    clearResults("The search runs once the chat history is copied.");
                    ui.results.dataset.state = "error";
                    return;
                }
            } catch {
                // fall through to the error below
            }
        }
        // A query the agent cannot read: its reason names what and where.
        if (error.status === 400 && /^Query: /.test(error.message)) {
            showQueryProblem(error.message.replace(/^Query: /, ""));
            clearResults(`The search for ${searchedText(query)} could not be read.`);
            ui.results.dataset.state = "error";
            return;
        }
        clearResults(`The search for ${searchedText(query)} did not run.`);
        ui.results.dataset.state = "error";
        showNotice(
            error.status === 500
                ? `The search failed. If the chat history was never copied, use “Refresh the cache”. ${LOG_DETAIL}`
                : errorText(error, "search"),
        );
        return;
    }
    if (seq !== state.searchSeq) return;
    const count = Number(answer.count) || 0;
    // A page past the end (after a delete, say) shows the last page instead.
    if (page > 0 && page >= pageCount(count)) return runSearch(query, pageCount(count) - 1, { toTop });
    performance.mark("search-answer");
    if (!state.query || !sameQuery(query, state.query)) state.chosen.clear();
    state.query = query;
    state.page = page;
    state.count = count;
    const items = Array.isArray(answer.items) ? answer.items : [];
    showNotice("");
    if (request.timeline) showTimeline(query, timelineKey, request.timeline, answer.timeline);
    showSearchExport(query, count);
    renderItems(ui.items, ui.template, items, query.text, (url) => state.chosen.has(url));
    showCount(items.length);
    showEmptyHelp(query, count);
    showChosen();
    if (toTop) showResultsTop();
    afterPaint(() => {
        if (seq !== state.searchSeq) return;
        performance.mark("search-painted");
        performance.measure("search-render", "search-answer", "search-painted");
        ui.results.dataset.state = "done";
        ui.results.removeAttribute("aria-busy");
    });
}

function showCount(shown) {
    ui.count.textContent = countText(state.count);
    const first = state.page * PAGE_SIZE + (shown ? 1 : 0);
    ui.pageInfo.textContent = `Page ${state.page + 1} of ${pageCount(state.count)} · ${first}–${state.page * PAGE_SIZE + shown}`;
    showPager();
}

function showPager() {
    const pages = pageCount(state.count);
    ui.pager.hidden = !state.query || (state.count <= PAGE_SIZE && state.page === 0);
    ui.prev.disabled = !state.agentUp || state.page === 0;
    ui.next.disabled = !state.agentUp || state.page + 1 >= pages;
}

// Nothing found: what was searched, and what to change.
function showEmptyHelp(query, count) {
    ui.emptyHelp.hidden = count > 0;
    if (count > 0) return;
    ui.count.textContent = "No messages found";
    ui.emptyText.textContent = `Nothing matches ${searchedText(query)}.`;
    ui.emptyAdvice.replaceChildren(
        ...emptyAdvice(query).map((text) => {
            const li = document.createElement("li");
            li.textContent = text;
            return li;
        }),
    );
}

// A new page starts at its top: the count comes into view and takes the focus, so that a
// reader of the page starts there too.
function showResultsTop() {
    ui.count.focus({ preventScroll: true });
    ui.results.scrollIntoView({ block: "start" });
}

function goToPage(delta) {
    if (!state.query || !state.agentUp) return;
    const page = state.wantedPage + delta;
    if (page < 0 || page >= pageCount(state.count)) return;
    history.replaceState(null, "", addressOf(state.query, page));
    runSearch(state.query, page, { toTop: true });
}

// ---- Choosing and deleting --------------------------------------------------------------------

function showChosen() {
    const n = state.chosen.size;
    ui.chosenCount.textContent = n ? `${n} chosen` : "";
    ui.clearChosen.hidden = n === 0;
    ui.deleteChosen.disabled = n === 0 || !state.agentUp;
}

ui.items.addEventListener("change", (event) => {
    const box = event.target.closest(".chosen");
    if (!box) return;
    if (box.checked) state.chosen.add(box.value);
    else state.chosen.delete(box.value);
    box.closest(".item").classList.toggle("is-chosen", box.checked);
    showChosen();
});

ui.clearChosen.addEventListener("click", () => {
    state.chosen.clear();
    for (const box of ui.items.querySelectorAll(".chosen")) box.checked = false;
    for (const li of ui.items.querySelectorAll(".is-chosen")) li.classList.remove("is-chosen");
    showChosen();
});

ui.deleteChosen.addEventListener("click", () => {
    const n = state.chosen.size;
    if (!n) return;
    ui.confirmText.textContent = `Delete ${n === 1 ? "this message" : `these ${n} messages`}?`;
    ui.confirm.returnValue = "";
    ui.confirm.showModal();
    $("cancel-delete").focus();
});

ui.confirm.addEventListener("close", async () => {
    if (ui.confirm.returnValue !== "delete") return;
    const urls = [...state.chosen];
    const account = state.query.account || (await currentAccount());
    ui.deleteChosen.disabled = true;
    showNotice(`Deleting ${urls.length} messages…`, "info");
    try {
        await ask(() => agent.deleteMessages(account, urls.map(guidOfUrl)));
        state.chosen.clear();
        await runSearch(state.query, state.page);
        showNotice(urls.length === 1 ? "Deleted 1 message." : `Deleted ${urls.length} messages.`, "info");
    } catch (error) {
        showNotice(errorText(error, "delete messages"));
    }
    showChosen();
});

async function currentAccount() {
    try {
        return (await ask(agent.clientStatus)).currentHandle || "";
    } catch {
        return "";
    }
}

// ---- Opening a chat ---------------------------------------------------------------------------

ui.items.addEventListener("click", async (event) => {
    const button = event.target.closest(".open-chat");
    if (!button || !button.dataset.path) return;
    button.disabled = true;
    try {
        await ask(() => agent.openChat(button.dataset.path));
        showNotice("The chat opens in the chat client.", "info");
    } catch (error) {
        showNotice(errorText(error, "open chats"));
    } finally {
        button.disabled = false;
    }
});

// ---- The client -------------------------------------------------------------------------------

function showClientStatus(status) {
    const attached = status.attachStatus === "Success";
    ui.clientStatus.textContent = clientStatusText(status.attachStatus);
    ui.clientStatus.dataset.ok = attached ? "yes" : "no";
    ui.clientAccount.textContent = status.currentHandle
        ? `${status.currentName || status.currentHandle} (${status.currentHandle})`
        : "";
}

async function refreshClientStatus() {
    try {
        showClientStatus(await ask(agent.clientStatus));
    } catch (error) {
        if (error.status !== 0) {
            ui.clientStatus.textContent = "Chat client: unknown";
            ui.clientStatus.dataset.ok = "no";
            ui.clientAccount.textContent = "";
        }
    }
}

let shownAccounts = null;
function showAccounts(info) {
    const names = Array.isArray(info.availableSkypeNames) ? info.availableSkypeNames.map(String) : [];
    const current = info.skypeStatus && info.skypeStatus.currentHandle;
    const key = JSON.stringify([names, current]);
    if (key === shownAccounts) return;
    shownAccounts = key;
    const chosen = ui.account.value;
    const options = [new Option("Signed-in account", "")];
    for (const name of names) options.push(new Option(String(name), String(name)));
    if (chosen && !names.includes(chosen)) options.push(new Option(chosen, chosen));
    ui.account.replaceChildren(...options);
    ui.account.value = chosen;
    ui.accountField.hidden = !chosen && names.length < 2 && (!names.length || names[0] === current);
}

async function clientCommand(button, command, doing, what) {
    state.busy.add(ui.start).add(ui.stop);
    updateControls();
    ui.clientStatus.textContent = doing;
    try {
        await ask(command);
    } catch (error) {
        showNotice(errorText(error, what));
    } finally {
        state.busy.delete(ui.start);
        state.busy.delete(ui.stop);
        updateControls();
        setTimeout(refreshClientStatus, 1500);
    }
}

ui.start.addEventListener("click", () =>
    clientCommand(ui.start, agent.startClient, "Starting the chat client…", "start the chat client"),
);
ui.stop.addEventListener("click", () =>
    clientCommand(ui.stop, agent.stopClient, "Stopping the chat client…", "stop the chat client"),
);

// ---- The cloud backup -------------------------------------------------------------------------

function showCloud(info) {
    const cloud = cloudState(info);
    if (!cloud) {
        ui.cloudStatus.textContent = "Backup: unknown";
        ui.cloudStatus.dataset.ok = "no";
        ui.cloudDetail.textContent = "";
        ui.importLine.hidden = true;
        return;
    }
    ui.cloudStatus.textContent = cloud.text;
    ui.cloudStatus.dataset.ok = cloud.state === "ok" ? "yes" : cloud.state === "off" ? "off" : "no";
    ui.cloudDetail.textContent = cloud.detail;
    const progress = cloud.state === "off" ? "" : importText(info);
    ui.importLine.hidden = !progress;
    if (progress) {
        ui.importText.textContent = progress;
        ui.importProgress.max = Number(info.historyImport.total);
        ui.importProgress.value = Math.min(Number(info.historyImport.sent) || 0, ui.importProgress.max);
    }
}

// ---- The activity log -------------------------------------------------------------------------

async function loadLog() {
    try {
        renderLog(ui.logLines, await ask(agent.log));
        ui.logLines.scrollTop = ui.logLines.scrollHeight;
    } catch (error) {
        renderLog(ui.logLines, errorText(error, "show its log"));
    }
}

ui.logPanel.addEventListener("toggle", () => {
    if (ui.logPanel.open) loadLog();
});
ui.reloadLog.addEventListener("click", loadLog);

// ---- Form, address and keyboard ---------------------------------------------------------------

ui.form.addEventListener("submit", (event) => {
    event.preventDefault();
    showNotice("");
    startSearch(queryFromForm(), 0, "push");
});
ui.prev.addEventListener("click", () => goToPage(-1));
ui.next.addEventListener("click", () => goToPage(1));

// A date problem goes as soon as the dates are right again.
for (const field of [ui.fromDay, ui.toDay])
    field.addEventListener("change", () => {
        if (!ui.dateProblem.hidden) showDateProblem(queryProblem(queryFromForm()));
    });

window.addEventListener("popstate", () => applyLocation());

function isTyping(target) {
    if (!(target instanceof HTMLElement)) return false;
    if (target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement)
        return true;
    return target instanceof HTMLInputElement && !["checkbox", "radio", "button", "submit"].includes(target.type);
}

document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || ui.confirm.open || ui.confirmRefresh.open) return;
    if (state.view !== "search") return;
    if (isTyping(event.target)) return;
    if (event.key === "/") {
        event.preventDefault();
        ui.text.focus();
        ui.text.select();
    } else if (event.key === "ArrowRight" || event.key === "PageDown") {
        event.preventDefault();
        goToPage(1);
    } else if (event.key === "ArrowLeft" || event.key === "PageUp") {
        event.preventDefault();
        goToPage(-1);
    }
});

// ---- The parts in their own modules ----------------------------------------------------------

const { showSetup, hideSetup, prepareCache } = initSetup({
    ask,
    showInfo,
    showClientStatus,
    refreshClientStatus,
    updateControls,
    startSearch,
    queryFromForm,
});
const { applyLocation, showTimeline, showSearchExport } = initViews({ ask, startSearch, fillForm, queryFromForm });

// ---- Start ------------------------------------------------------------------------------------

async function start() {
    const { query, page } = queryFromParams(new URLSearchParams(location.search));
    fillForm(query);
    let info = null;
    try {
        info = await ask(agent.info);
    } catch {
        // Down: the search waits for the agent.
        state.pending = { query, page };
        checkHealth();
        return;
    }
    showInfo(info);
    fillForm(query);
    scheduleHealth(5000);
    if (info.preparing) {
        state.pending = { query, page };
        showSetup("prepare", query.account);
        clearResults("The search runs once the chat history is copied.");
        prepareCache({ firstRun: true, already: true });
        return;
    }
    applyLocation({ initial: true });
}

start();
