// The search page: wires the form, the results, the client controls and the log to the agent.
import { agent } from "./api.js";
import { renderItems, renderLog } from "./render.js";
import { PAGE_SIZE, countText, guidOfUrl, logLines, pageCount, searchRequest } from "./text.js";

const $ = (id) => document.getElementById(id);
const ui = {
    form: $("search-form"),
    text: $("search-text"),
    people: $("people"),
    fromDay: $("from-day"),
    toDay: $("to-day"),
    accountField: $("account-field"),
    account: $("account"),
    notice: $("notice"),
    results: $("results"),
    count: $("count"),
    items: $("items"),
    template: $("item-template"),
    pager: document.querySelector(".pager"),
    prev: $("prev-page"),
    next: $("next-page"),
    pageInfo: $("page-info"),
    chosenCount: $("chosen-count"),
    clearChosen: $("clear-chosen"),
    deleteChosen: $("delete-chosen"),
    confirm: $("confirm-delete"),
    confirmText: $("confirm-text"),
    clientStatus: $("client-status"),
    clientAccount: $("client-account"),
    start: $("start-client"),
    stop: $("stop-client"),
    refreshCache: $("refresh-cache"),
    cacheStatus: $("cache-status"),
    logPanel: $("log-panel"),
    logLines: $("log-lines"),
    reloadLog: $("reload-log"),
};

const state = {
    query: null, // the query the results show
    page: 0, // the page shown
    wantedPage: 0, // the page last asked for, ahead of the answer while keys are pressed
    count: 0,
    searchSeq: 0,
    chosen: new Set(), // urls of the chosen messages of the current query
};

function showNotice(text, kind = "error") {
    ui.notice.textContent = text;
    ui.notice.dataset.kind = kind;
    ui.notice.hidden = !text;
}

function errorText(error, what) {
    if (error.notOffered) return `This agent cannot ${what} yet.`;
    return error.message;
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

function afterPaint(fn) {
    requestAnimationFrame(() => setTimeout(fn, 0));
}

async function runSearch(query, page) {
    const seq = ++state.searchSeq;
    state.wantedPage = page;
    ui.results.dataset.state = "searching";
    ui.results.setAttribute("aria-busy", "true");
    let answer;
    try {
        answer = await agent.search(searchRequest(query, page));
    } catch (error) {
        if (seq !== state.searchSeq) return;
        state.wantedPage = state.page;
        ui.results.dataset.state = "error";
        ui.results.removeAttribute("aria-busy");
        showNotice(
            error.status === 500
                ? `The search failed: ${error.message}. If the cache was never made, use "Refresh the cache".`
                : errorText(error, "search"),
        );
        return;
    }
    if (seq !== state.searchSeq) return;
    const count = Number(answer.count) || 0;
    // A page past the end (after a delete, say) shows the last page instead.
    if (page > 0 && page >= pageCount(count)) return runSearch(query, pageCount(count) - 1);
    performance.mark("search-answer");
    if (query !== state.query) state.chosen.clear();
    state.query = query;
    state.page = page;
    state.count = count;
    const items = Array.isArray(answer.items) ? answer.items : [];
    showNotice("");
    renderItems(ui.items, ui.template, items, query.text, (url) => state.chosen.has(url));
    showCount(items.length);
    showChosen();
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
    const pages = pageCount(state.count);
    ui.pager.hidden = state.count <= PAGE_SIZE && state.page === 0;
    const first = state.page * PAGE_SIZE + (shown ? 1 : 0);
    ui.pageInfo.textContent = `Page ${state.page + 1} of ${pages} · ${first}–${state.page * PAGE_SIZE + shown}`;
    ui.prev.disabled = state.page === 0;
    ui.next.disabled = state.page + 1 >= pages;
}

function goToPage(delta) {
    if (!state.query) return;
    const page = state.wantedPage + delta;
    if (page < 0 || page >= pageCount(state.count)) return;
    runSearch(state.query, page);
}

// ---- Choosing and deleting --------------------------------------------------------------------

function showChosen() {
    const n = state.chosen.size;
    ui.chosenCount.textContent = n ? `${n} chosen` : "";
    ui.clearChosen.hidden = n === 0;
    ui.deleteChosen.disabled = n === 0;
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
    ui.confirmText.textContent = `Delete ${n === 1 ? "this message" : `these ${n} messages`} from this computer?`;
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
        await agent.deleteMessages(account, urls.map(guidOfUrl));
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
        return (await agent.clientStatus()).currentHandle || "";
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
        await agent.openChat(button.dataset.path);
        showNotice("The chat opens in the chat client.", "info");
    } catch (error) {
        showNotice(errorText(error, "open chats"));
    } finally {
        button.disabled = false;
    }
});

// ---- The client and the cache -----------------------------------------------------------------

async function refreshClientStatus() {
    try {
        const status = await agent.clientStatus();
        const attached = status.attachStatus === "Success";
        ui.clientStatus.textContent = attached ? "Chat client attached" : `Chat client: ${status.attachStatus || "unknown"}`;
        ui.clientStatus.dataset.ok = attached ? "yes" : "no";
        ui.clientAccount.textContent = status.currentHandle
            ? `${status.currentName || status.currentHandle} (${status.currentHandle})`
            : "";
    } catch (error) {
        ui.clientStatus.textContent = errorText(error, "report the chat client");
        ui.clientStatus.dataset.ok = "no";
        ui.clientAccount.textContent = "";
    }
}

async function loadAccounts() {
    try {
        const info = await agent.info();
        const names = Array.isArray(info.availableSkypeNames) ? info.availableSkypeNames : [];
        const current = info.skypeStatus && info.skypeStatus.currentHandle;
        const options = [new Option("Signed-in account", "")];
        for (const name of names) options.push(new Option(String(name), String(name)));
        ui.account.replaceChildren(...options);
        ui.accountField.hidden = names.length < 2 && (!names.length || names[0] === current);
        if (info.preparing) watchPreparation(true);
    } catch (error) {
        showNotice(errorText(error, "report its state"));
    }
}

async function clientCommand(button, command, doing) {
    ui.start.disabled = ui.stop.disabled = true;
    ui.clientStatus.textContent = doing;
    try {
        await command();
    } catch (error) {
        showNotice(errorText(error, doing.toLowerCase()));
    } finally {
        ui.start.disabled = ui.stop.disabled = false;
        setTimeout(refreshClientStatus, 1500);
    }
}

ui.start.addEventListener("click", () => clientCommand(ui.start, agent.startClient, "Starting the chat client…"));
ui.stop.addEventListener("click", () => clientCommand(ui.stop, agent.stopClient, "Stopping the chat client…"));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The number of "Prepared" lines in the activity log: one more appears when a copy has ended.
async function preparedLines() {
    try {
        return logLines(await agent.log()).filter((line) => line === "Prepared").length;
    } catch {
        return 0;
    }
}

// Follows the copy until it has ended: "preparing" in "/info" went from true to false, or the
// log gained a "Prepared" line. The agent starts the copy a while after it accepted it, so a flag
// still false at first does not mean the copy is over.
async function watchPreparation(alreadyRunning, preparedBefore = null) {
    ui.refreshCache.disabled = true;
    ui.cacheStatus.textContent = "Copying the chat history into the cache…";
    let seenRunning = alreadyRunning;
    try {
        for (;;) {
            await sleep(500);
            const info = await agent.info();
            if (info.preparing) {
                seenRunning = true;
                continue;
            }
            if (seenRunning || (preparedBefore !== null && (await preparedLines()) > preparedBefore)) {
                ui.cacheStatus.textContent = info.lastError
                    ? `The cache was not refreshed: ${info.lastError}`
                    : "The cache is up to date.";
                break;
            }
        }
        if (state.query) runSearch(state.query, 0);
    } catch (error) {
        ui.cacheStatus.textContent = errorText(error, "report the cache");
    } finally {
        ui.refreshCache.disabled = false;
        refreshClientStatus();
    }
}

ui.refreshCache.addEventListener("click", async () => {
    ui.refreshCache.disabled = true;
    const before = await preparedLines();
    try {
        await agent.prepare();
        watchPreparation(false, before);
    } catch (error) {
        ui.refreshCache.disabled = false;
        if (error.status === 503) watchPreparation(true);
        else ui.cacheStatus.textContent = errorText(error, "refresh the cache");
    }
});

// ---- The activity log -------------------------------------------------------------------------

async function loadLog() {
    try {
        renderLog(ui.logLines, await agent.log());
        ui.logLines.scrollTop = ui.logLines.scrollHeight;
    } catch (error) {
        renderLog(ui.logLines, errorText(error, "show its log"));
    }
}

ui.logPanel.addEventListener("toggle", () => {
    if (ui.logPanel.open) loadLog();
});
ui.reloadLog.addEventListener("click", loadLog);

// ---- Form and keyboard ------------------------------------------------------------------------

ui.form.addEventListener("submit", (event) => {
    event.preventDefault();
    runSearch(queryFromForm(), 0);
});
ui.prev.addEventListener("click", () => goToPage(-1));
ui.next.addEventListener("click", () => goToPage(1));

function isTyping(target) {
    if (!(target instanceof HTMLElement)) return false;
    if (target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement)
        return true;
    return target instanceof HTMLInputElement && !["checkbox", "radio", "button", "submit"].includes(target.type);
}

document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || ui.confirm.open) return;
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

refreshClientStatus();
setInterval(refreshClientStatus, 10000);
loadAccounts();
runSearch(queryFromForm(), 0);
