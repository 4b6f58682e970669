// What the page's parts share: its elements, its state, and the notice above the results.

export const $ = (id) => document.getElementById(id);
export const ui = {
    offline: $("offline"),
    form: $("search-form"),
    text: $("search-text"),
    people: $("people"),
    fromDay: $("from-day"),
    toDay: $("to-day"),
    dateProblem: $("date-problem"),
    accountField: $("account-field"),
    account: $("account"),
    searchButton: $("search-button"),
    notice: $("notice"),
    setup: $("setup"),
    setupText: $("setup-text"),
    setupSteps: $("setup-steps"),
    setupProgress: $("setup-progress"),
    setupNow: $("setup-now"),
    setupError: $("setup-error"),
    setupStart: $("setup-start"),
    results: $("results"),
    count: $("count"),
    emptyHelp: $("empty-help"),
    emptyText: $("empty-text"),
    emptyAdvice: $("empty-advice"),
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
    confirmRefresh: $("confirm-refresh"),
    clientStatus: $("client-status"),
    clientAccount: $("client-account"),
    start: $("start-client"),
    stop: $("stop-client"),
    refreshCache: $("refresh-cache"),
    cacheStatus: $("cache-status"),
    cloudStatus: $("cloud-status"),
    cloudDetail: $("cloud-detail"),
    importLine: $("import-line"),
    importProgress: $("import-progress"),
    importText: $("import-text"),
    logPanel: $("log-panel"),
    logLines: $("log-lines"),
    reloadLog: $("reload-log"),
    timeline: {
        figure: $("timeline"),
        bars: $("timeline-bars"),
        caption: $("timeline-caption"),
        first: $("timeline-first"),
        last: $("timeline-last"),
    },
    searchExport: $("search-export"),
    views: document.querySelectorAll(".views a"),
};

export const state = {
    query: null, // the query the results show
    page: 0, // the page shown
    wantedPage: 0, // the page last asked for, ahead of the answer while keys are pressed
    count: 0,
    searchSeq: 0,
    chosen: new Set(), // urls of the chosen messages of the current query
    agentUp: true,
    info: null, // the agent's last "/info"
    preparing: false, // this page runs or follows a preparation
    busy: new Set(), // controls a command under way keeps disabled
    pending: null, // {query, page} to search once the agent answers and the cache is there
    view: "search", // "search", "conversation" or "chats"
    timelineOf: "", // the query (as its address) the timeline shows
};

export const LOG_DETAIL = "The activity log at the bottom of this page has the details.";

export function showNotice(text, kind = "error") {
    ui.notice.textContent = text;
    ui.notice.dataset.kind = kind;
    ui.notice.hidden = !text;
}

// What went wrong, in words for a person: never the agent's own error text, which goes to its log.
export function errorText(error, what) {
    if (error.status === 0) return `The agent does not answer, so it could not ${what}.`;
    if (error.notOffered) return `This agent cannot ${what} yet.`;
    if (error.status === 503) return `The agent is busy copying the chat history: it could not ${what}. Try again in a minute.`;
    return `The agent could not ${what}. ${LOG_DETAIL}`;
}

// The account the page shows: the one chosen, else the one signed in to the client.
export function shownAccount(chosen = "") {
    return chosen || (state.info && state.info.skypeStatus && state.info.skypeStatus.currentHandle) || "";
}
