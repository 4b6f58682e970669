// The copy of the chat history (the cache): the first-run panel that explains it and follows it,
// and "Refresh the cache" beside the client's state.
import { agent } from "./api.js";
import { $, LOG_DETAIL, state, ui } from "./pageState.js";
import { logLines, preparationNeed } from "./text.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The lines of the log from the last "Preparing..." on.
function lastPreparation(lines) {
    const start = lines.lastIndexOf("Preparing...");
    return start < 0 ? [] : lines.slice(start);
}

// `page` holds the search page's functions the copy calls back: ask, showInfo, showClientStatus,
// refreshClientStatus, updateControls, startSearch and queryFromForm.
export function initSetup(page) {
    const { ask, showInfo, showClientStatus, refreshClientStatus, updateControls, startSearch, queryFromForm } = page;

    async function logNow() {
        return logLines(await ask(agent.log));
    }

    function hideSetup() {
        ui.setup.hidden = true;
        ui.results.hidden = state.view !== "search";
    }

    function setStep(step, how) {
        for (const li of ui.setupSteps.children) {
            const order = ["copy", "client", "search"];
            const mine = order.indexOf(li.dataset.step);
            const current = order.indexOf(step);
            li.dataset.state = mine < current ? "done" : mine === current ? how : "waiting";
            if (mine === current && how === "current") li.setAttribute("aria-current", "step");
            else li.removeAttribute("aria-current");
        }
    }

    // The first-run panel: what copying the history means, before anything happens.
    function showSetup(need, account) {
        ui.setup.hidden = false;
        ui.results.hidden = true; // nothing to show or choose until the copy is there
        ui.setupError.hidden = true;
        ui.setupProgress.hidden = true;
        setStep("copy", "waiting");
        const name = account || (state.info && state.info.skypeStatus && state.info.skypeStatus.currentHandle) || "";
        if (need === "no-accounts") {
            ui.setupText.textContent =
                "No chat account was found on this computer. Sign in to the chat client once, then come back and copy the history.";
            ui.setupStart.textContent = "Look again";
            ui.setupStart.dataset.action = "look";
        } else {
            ui.setupText.textContent =
                `The agent searches its own copy of your chat history${name ? ` (account ${name})` : ""}, and it has none yet. ` +
                "Copying it takes a minute or two. The chat client closes while the history is copied and starts again by itself; " +
                "finish a call or a message you are typing there first.";
            ui.setupStart.textContent = "Copy the history now";
            ui.setupStart.dataset.action = "prepare";
        }
        updateControls();
    }

    ui.setupStart.addEventListener("click", async () => {
        if (ui.setupStart.dataset.action === "look") {
            try {
                showInfo(await ask(agent.info));
                const wanted = state.pending || { query: queryFromForm(), page: 0 };
                if (preparationNeed(state.info, wanted.query.account) === "ready") {
                    hideSetup();
                    startSearch(wanted.query, wanted.page);
                } else {
                    showSetup(preparationNeed(state.info, wanted.query.account), wanted.query.account);
                }
            } catch {
                // shown by agentDown()
            }
            return;
        }
        prepareCache({ firstRun: true });
    });

    // Shows the preparation's progress in the first-run panel or beside "Refresh the cache".
    function progress(firstRun, step, text) {
        if (firstRun) {
            ui.setupProgress.hidden = false;
            setStep(step, "current");
            ui.setupNow.textContent = text;
        } else {
            ui.cacheStatus.textContent = text;
        }
    }

    // Copies the chat history into the cache and follows the copy to its end, then the client's
    // return, then searches. `already` is true when a copy is running already.
    async function prepareCache({ firstRun, already = false }) {
        if (state.preparing) return;
        state.preparing = true;
        updateControls();
        if (firstRun) ui.setupError.hidden = true;
        let failed = "";
        try {
            const before = (await logNow()).filter((line) => line === "Prepared").length;
            let running = already;
            if (!already) {
                progress(firstRun, "copy", "Starting the copy…");
                try {
                    await ask(agent.prepare);
                } catch (error) {
                    if (error.status !== 503) throw error;
                    running = true; // someone else started one
                }
            }
            progress(firstRun, "copy", "Copying the chat history… The chat client is closed for now.");
            // The agent starts the copy a moment after it accepted it, so "preparing" still false
            // at first does not mean the copy is over: its end is a new "Prepared" line in the log.
            for (;;) {
                await sleep(500);
                let info;
                try {
                    info = await ask(agent.info);
                } catch (error) {
                    if (error.status === 0) continue; // wait for the agent to come back
                    throw error;
                }
                showInfo(info);
                if (info.preparing) {
                    running = true;
                    continue;
                }
                const lines = await logNow();
                if (lines.filter((line) => line === "Prepared").length > before || (running && !already)) {
                    if (lastPreparation(lines).some((line) => line.startsWith("PrepareTimerTimer(): ")))
                        failed = "copy";
                    break;
                }
                if (running && already) break;
            }
            if (!failed && firstRun) {
                const wanted = state.pending ? state.pending.query.account : queryFromForm().account;
                if (preparationNeed(state.info, wanted) !== "ready") failed = "copy";
            }
            if (!failed) {
                progress(firstRun, "client", "Starting the chat client again…");
                // The client may take a while, and may not come back at all (it was not running
                // before): the search does not need it.
                for (let i = 0; i < 40; i++) {
                    const status = await ask(agent.clientStatus).catch(() => null);
                    if (status) showClientStatus(status);
                    if (status && status.attachStatus === "Success") break;
                    await sleep(500);
                }
            }
        } catch (error) {
            failed = error.status === 0 ? "agent" : "copy";
        }
        state.preparing = false;
        if (failed) {
            const text =
                failed === "agent"
                    ? "The agent stopped answering, so the history was not copied. Try again once it is back."
                    : `The chat history could not be copied. Check that the chat client is installed and was signed in on this computer, then try again. ${LOG_DETAIL}`;
            if (firstRun) {
                setStep("copy", "failed");
                ui.setupProgress.hidden = true;
                ui.setupError.textContent = text;
                ui.setupError.hidden = false;
                ui.setupStart.textContent = "Try again";
            } else {
                ui.cacheStatus.textContent = failed === "agent" ? text : `The cache was not refreshed. ${text}`;
            }
            updateControls();
            refreshClientStatus();
            return;
        }
        if (firstRun) {
            progress(true, "search", "Searching…");
            hideSetup();
        }
        ui.cacheStatus.textContent = "The cache is up to date.";
        updateControls();
        refreshClientStatus();
        const wanted = state.pending || (state.query ? { query: state.query, page: 0 } : { query: queryFromForm(), page: 0 });
        state.pending = null;
        startSearch(wanted.query, wanted.page);
    }

    ui.refreshCache.addEventListener("click", () => {
        ui.confirmRefresh.returnValue = "";
        ui.confirmRefresh.showModal();
        $("cancel-refresh").focus();
    });

    ui.confirmRefresh.addEventListener("close", () => {
        if (ui.confirmRefresh.returnValue === "refresh") prepareCache({ firstRun: false });
    });

    return { showSetup, hideSetup, prepareCache };
}
