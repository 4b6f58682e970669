// The search page's states in Chromium against the real agent and stand-ins: the first run on
// an account whose history was never copied, errors in words, the agent going away and coming
// back, empty and reversed searches, searches in the page's address, readable and accessible
// results, and the cloud backup's state.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import {
    axeFindings,
    Home,
    NIMBO_SIM,
    NimboSim,
    launchBrowser,
    makeHistory,
    openPage,
    searchFromPage,
    shownUrls,
    waitFor,
    waitForResults,
} from "./harness.js";

const ACCOUNT = "alice";
const GROUP_CHAT = "#alice/$bookclub;77aa";
const GROUP_TOPIC = "Book club";
const ZOE_CHAT = "#zoe/$alice;2020";
const LINK_BODY = "read https://example.org/a?b=1&c=2, or (see http://books.test/x_(y)). Not javascript:alert(1) nor ftp://f.test/";

const home = new Home();
const made = {};
let agent;
let browser;

function assertClean(problems) {
    assert.deepEqual(problems.pageErrors, [], "page errors");
    assert.deepEqual(problems.dialogs, [], "dialogs");
}

// What a person reads on the page: nothing of the agent's own error texts or of its files.
async function assertNoRawText(page) {
    const text = await page.evaluate(() => document.body.innerText);
    for (const raw of ["main.db", "/tmp/", "Cannot open", "exception", "PrepareTimerTimer", "std::"])
        assert.ok(!text.includes(raw), `the page shows "${raw}":\n${text}`);
}

// Opens the page without waiting for a search: the first run may have none.
async function openBare(url) {
    const page = await browser.context.newPage();
    const problems = { pageErrors: [], dialogs: [] };
    page.on("pageerror", (e) => problems.pageErrors.push(e.message));
    page.on("dialog", async (d) => {
        problems.dialogs.push(d.message());
        await d.dismiss();
    });
    await page.goto(url);
    return { page, problems };
}

async function info() {
    return agent.json("/info");
}

// The account's history copied, whether the first-run test did it or not.
async function ensurePrepared() {
    if ((await info()).preparedSkypeNames.includes(ACCOUNT)) return;
    await agent.prepare();
}

async function countText(page) {
    return page.textContent("#count");
}

before(async () => {
    makeHistory(home, ACCOUNT, "Alice Liddell", 300);
    home.sim("contact", "zoe", "Zoë Quill");
    home.sim("contact", "carol", "Carol Ames");
    home.sim("chat", GROUP_CHAT, "--topic", GROUP_TOPIC, "zoe", "carol");
    await home.startClient();
    made.group = home.sim("receive", GROUP_CHAT, "carol", "book club meets thursday").trim();
    made.link = home.sim("receive", ZOE_CHAT, "zoe", LINK_BODY).trim();
    agent = await home.startAgent();
    browser = await launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
    home.cleanup();
});

describe("the page's states", { timeout: 180000 }, () => {
    test("a first run explains the copy, starts it once agreed, shows its steps and then searches", async () => {
        assert.deepEqual((await info()).preparedSkypeNames, [], "the account starts without a cache");
        const { page, problems } = await openBare(agent.base + "/app/");
        await page.waitForSelector("#setup:not([hidden])");
        // Nothing has happened yet: no error, no copy, the reason stated before the button.
        assert.equal(await page.isHidden("#notice"), true);
        assert.match(await page.textContent("#setup-text"), /chat client closes/);
        assert.equal((await info()).preparing, false);
        await assertNoRawText(page);
        assert.deepEqual(await axeFindings(page), [], "axe findings in the first-run state");

        // Every step the panel shows, in order.
        await page.evaluate(() => {
            window.seenSteps = [];
            new MutationObserver(() => {
                const now = document.getElementById("setup-now").textContent;
                if (now && window.seenSteps[window.seenSteps.length - 1] !== now) window.seenSteps.push(now);
            }).observe(document.getElementById("setup-now"), { childList: true, characterData: true, subtree: true });
        });
        await page.click("#setup-start");
        await page.waitForSelector("#setup[hidden]", { state: "attached", timeout: 90000 });
        await waitForResults(page);
        const everything = await agent.search({ skip: 0, size: 20 });
        assert.ok(everything.count > 100, `the copy holds the history, ${everything.count} messages`);
        assert.deepEqual(await shownUrls(page), everything.items.map((i) => i.url));
        const steps = await page.evaluate(() => window.seenSteps);
        const copying = steps.findIndex((s) => /Copying the chat history/.test(s));
        const client = steps.findIndex((s) => /Starting the chat client again/.test(s));
        assert.ok(copying >= 0 && client > copying, `steps shown: ${JSON.stringify(steps)}`);
        assert.deepEqual((await info()).preparedSkypeNames, [ACCOUNT]);
        assert.equal(await page.isHidden("#notice"), true);
        assertClean(problems);
        await page.close();
    });

    test("a failed search and a failed copy say what happened and what to do, never the agent's text", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.route("**/skype/message/search.json", (route) =>
            route.fulfill({ status: 500, body: "Cannot open file /tmp/x/cache//alice/main.db: exception" }),
        );
        await searchFromPage(page, { text: "meeting" });
        assert.match(await page.textContent("#notice"), /search failed.*activity log/s);
        assert.equal(await page.locator("#items > li").count(), 0, "no results of an earlier search stay");
        await assertNoRawText(page);
        await page.unroute("**/skype/message/search.json");

        // A copy that ends with an error in the log.
        let prepareAsked = false;
        await page.route("**/prepare", (route) => {
            prepareAsked = true;
            return route.fulfill({ status: 200, body: "OK" });
        });
        await page.route("**/log", async (route) => {
            const real = await route.fetch();
            const text = await real.text();
            const failed = prepareAsked ? "Preparing...<br />PrepareTimerTimer(): Cannot copy /tmp/y/main.db<br />Prepared<br />" : "";
            await route.fulfill({ response: real, body: text + failed });
        });
        await page.click("#refresh-cache");
        assert.match(await page.textContent("#refresh-why"), /chat client closes/);
        await page.click("#confirm-refresh-button");
        await page.waitForFunction(() => /not refreshed/.test(document.getElementById("cache-status").textContent));
        assert.match(await page.textContent("#cache-status"), /Check that the chat client.*activity log/s);
        await assertNoRawText(page);
        assertClean(problems);
        await page.close();
    });

    test("refreshing the cache asks first, and cancelling leaves the client alone", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        let prepares = 0;
        page.on("request", (r) => {
            if (new URL(r.url()).pathname === "/prepare") prepares++;
        });
        await page.click("#refresh-cache");
        assert.equal(await page.isVisible("#confirm-refresh"), true);
        assert.match(await page.textContent("#refresh-why"), /closes while the history is copied/);
        await page.click("#cancel-refresh");
        await page.click("#refresh-cache");
        await page.keyboard.press("Escape");
        assert.equal(prepares, 0);
        assert.equal(await page.isHidden("#confirm-refresh"), true);
        assertClean(problems);
        await page.close();
    });

    test("empty and reversed searches say what was searched and what to change", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "zqxjv", people: "Quill" });
        assert.equal(await countText(page), "No messages found");
        assert.match(await page.textContent("#empty-text"), /“zqxjv” in chats with “Quill”/);
        const advice = await page.$$eval("#empty-advice li", (l) => l.map((x) => x.textContent));
        assert.ok(advice.some((a) => /spelling/.test(a)) && advice.some((a) => /people/.test(a)), advice.join(" | "));

        // From after To: said, and nothing asked of the agent.
        let searches = 0;
        page.on("request", (r) => {
            if (r.url().endsWith("/skype/message/search.json")) searches++;
        });
        await page.fill("#search-text", "the");
        await page.fill("#people", "");
        await page.fill("#from-day", "2021-05-10");
        await page.fill("#to-day", "2021-05-01");
        await page.press("#search-text", "Enter");
        await page.waitForSelector("#date-problem:not([hidden])");
        assert.match(await page.textContent("#date-problem"), /"From" date .* after the "To" date/);
        assert.equal(await page.getAttribute("#from-day", "aria-invalid"), "true");
        assert.equal(await page.locator("#items > li").count(), 0);
        assert.equal(searches, 0);
        // Put right, the problem goes and the search runs.
        await page.fill("#to-day", "2021-05-20");
        await page.press("#search-text", "Enter");
        await waitFor(() => searches === 1, { what: "the search" });
        await page.waitForSelector("#date-problem[hidden]", { state: "attached" });
        assertClean(problems);
        await page.close();
    });

    test("a search lives in the address: bookmarkable, and back and forward move between searches", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "meeting" });
        await searchFromPage(page, { text: "dinner", people: "a" });
        assert.equal(new URL(page.url()).search, "?q=dinner&people=a");
        const dinner = await agent.search({ query: "dinner", people: "a", size: 20 });
        assert.deepEqual(await shownUrls(page), dinner.items.map((i) => i.url));

        await page.goBack();
        await page.waitForFunction(() => document.getElementById("search-text").value === "meeting");
        await waitForResults(page);
        const meeting = await agent.search({ query: "meeting", size: 20 });
        await waitFor(async () => JSON.stringify(await shownUrls(page)) === JSON.stringify(meeting.items.map((i) => i.url)), {
            what: "the results of the earlier search",
        });
        assert.equal(await page.inputValue("#people"), "");
        await page.goForward();
        await page.waitForFunction(() => document.getElementById("search-text").value === "dinner");
        assert.equal(await page.inputValue("#people"), "a");

        // A bookmark of a page of a search, with dates, opened afresh.
        const the = await agent.search({ query: "the", size: 20, skip: 20 });
        assert.ok(the.count > 40);
        const { page: opened } = await openPage(browser.context, agent.base + "/app/?q=the&page=2");
        assert.equal(await opened.inputValue("#search-text"), "the");
        assert.deepEqual(await shownUrls(opened), the.items.map((i) => i.url));
        assert.match(await opened.textContent("#page-info"), /^Page 2 of/);
        const { page: dated } = await openPage(browser.context, agent.base + "/app/?q=the&from=2001-01-01&to=2001-01-02");
        assert.equal(await dated.inputValue("#from-day"), "2001-01-01");
        assert.equal(await countText(dated), "No messages found");
        await dated.close();
        await opened.close();
        assertClean(problems);
        await page.close();
    });

    test("a new page starts at its top", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.setViewportSize({ width: 1000, height: 600 });
        await searchFromPage(page, { text: "the" });
        await page.locator("#next-page").scrollIntoViewIfNeeded();
        assert.ok((await page.evaluate(() => window.scrollY)) > 300, "the pager is far down");
        await page.evaluate(() => (document.getElementById("results").dataset.state = "stale"));
        await page.click("#next-page");
        await waitForResults(page);
        await page.waitForFunction(() => /^Page 2 of/.test(document.getElementById("page-info").textContent));
        const top = await page.evaluate(() => document.getElementById("count").getBoundingClientRect().top);
        assert.ok(top >= 0 && top < 100, `the count is at ${top} px`);
        assert.equal(await page.evaluate(() => document.activeElement.id), "count");
        assertClean(problems);
        await page.close();
    });

    test("results read well: links, group chats by name, named row buttons, an announced count", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "example.org" });
        const row = page.locator(`#items > li[data-url="${made.link}"]`);
        const links = await row.locator(".body a").evaluateAll((as) =>
            as.map((a) => ({ href: a.getAttribute("href"), rel: a.rel, text: a.textContent })),
        );
        assert.deepEqual(links, [
            { href: "https://example.org/a?b=1&c=2", rel: "noopener noreferrer", text: "https://example.org/a?b=1&c=2" },
            { href: "http://books.test/x_(y)", rel: "noopener noreferrer", text: "http://books.test/x_(y)" },
        ]);
        assert.equal(await row.locator(".body").textContent(), LINK_BODY);
        // The row's buttons carry its message.
        assert.equal(await page.getByRole("checkbox", { name: /Choose the message from Zoë Quill.*read https:\/\/example/ }).count(), 1);
        assert.equal(await page.getByRole("button", { name: /^Open chat of the message from Zoë Quill.*read https/ }).count(), 1);
        assert.equal(await page.getAttribute("#count", "aria-live"), "polite");

        // A group chat shows its name and opens like a one-to-one chat.
        await searchFromPage(page, { text: "book club meets" });
        const [groupItem] = (await agent.search({ query: "book club meets" })).items;
        assert.equal(groupItem.chatName, GROUP_CHAT);
        assert.equal(groupItem.chatTitle, GROUP_TOPIC);
        const group = page.locator(`#items > li[data-url="${made.group}"]`);
        assert.equal(await group.locator(".chat").textContent(), GROUP_TOPIC);
        assert.equal(await group.locator(".chat").getAttribute("data-group"), "yes");
        await group.locator(".open-chat").click();
        await waitFor(() => home.sim("actions").split("\n").some((l) => l.includes(`OpenWindow ${GROUP_CHAT}`)), {
            timeout: 30000,
            what: "the client to open the group chat",
        });
        assertClean(problems);
        await page.close();
    });

    test("the keyboard starts at the search box and reaches the log; axe finds nothing serious", async () => {
        await ensurePrepared();
        for (const [width, height] of [
            [1280, 900],
            [375, 800],
        ]) {
            for (const scheme of ["light", "dark"]) {
                const { page, problems } = await openPage(browser.context, agent.base + "/app/");
                await page.setViewportSize({ width, height });
                await page.emulateMedia({ colorScheme: scheme });
                await page.evaluate(() => document.activeElement && document.activeElement.blur());
                await page.keyboard.press("Tab");
                assert.equal(await page.evaluate(() => document.activeElement.id), "search-text", `${width} ${scheme}`);
                await searchFromPage(page, { text: "example.org" });
                await page.click("#log-panel summary");
                await page.waitForSelector("#log-lines li");
                await page.focus("#reload-log");
                await page.keyboard.press("Tab");
                assert.equal(await page.evaluate(() => document.activeElement.id), "log-lines");
                const findings = await axeFindings(page);
                assert.deepEqual(findings, [], `axe at ${width} px, ${scheme}: ${JSON.stringify(findings)}`);
                // The dialogs too.
                await page.click("#refresh-cache");
                assert.deepEqual(await axeFindings(page), [], `axe on the refresh dialog at ${width} px, ${scheme}`);
                await page.click("#cancel-refresh");
                assertClean(problems);
                await page.close();
            }
        }
    });

    test("when the agent stops the page says so, greys and disables what needs it, and recovers by itself", async () => {
        await ensurePrepared();
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "meeting" });
        const port = agent.port;
        await agent.request("/bye");
        await waitFor(() => agent.child.exitCode !== null, { what: "the agent to exit" });

        await page.waitForSelector("#offline:not([hidden])", { timeout: 20000 });
        assert.match(await page.textContent("#offline"), /does not answer.*tries again/s);
        for (const id of ["start-client", "stop-client", "refresh-cache", "search-button"])
            assert.equal(await page.isDisabled(`#${id}`), true, `#${id} is disabled`);
        assert.equal(await page.evaluate(() => document.body.dataset.agent), "down");
        assert.equal(await page.evaluate(() => document.getElementById("results").inert), true);
        // A new query typed meanwhile is searched once the agent is back.
        await page.fill("#search-text", "dinner");

        agent = await home.startAgent({ port });
        await page.waitForSelector("#offline[hidden]", { state: "attached", timeout: 20000 });
        const dinner = await agent.search({ query: "dinner", size: 20 });
        await waitFor(async () => JSON.stringify(await shownUrls(page)) === JSON.stringify(dinner.items.map((i) => i.url)), {
            timeout: 20000,
            what: "the typed search after the agent came back",
        });
        for (const id of ["start-client", "stop-client", "refresh-cache", "search-button"])
            assert.equal(await page.isDisabled(`#${id}`), false, `#${id} is enabled again`);
        assert.equal(await page.evaluate(() => document.getElementById("results").inert), false);
        assert.equal(new URL(page.url()).searchParams.get("q"), "dinner");
        assertClean(problems);
        await page.close();
    });
});

describe("a computer without a chat account", { timeout: 60000 }, () => {
    test("the page says to sign in to the chat client first, and copies nothing", async () => {
        const empty = new Home();
        try {
            const bare = await empty.startAgent();
            let prepares = 0;
            const page = await browser.context.newPage();
            page.on("request", (r) => {
                if (new URL(r.url()).pathname === "/prepare") prepares++;
            });
            await page.goto(bare.base + "/app/");
            await page.waitForSelector("#setup:not([hidden])");
            assert.match(await page.textContent("#setup-text"), /No chat account was found.*Sign in to the chat client/);
            await page.click("#setup-start");
            await page.waitForFunction(() => document.getElementById("setup-start").disabled === false);
            assert.equal(await page.isVisible("#setup"), true);
            assert.equal(prepares, 0);
            await assertNoRawText(page);
            await page.close();
        } finally {
            empty.cleanup();
        }
    });
});

describe("the cloud backup on the page", { timeout: 180000 }, () => {
    const SECRET = "secret-of-alice";
    const TOKEN = "token-of-alice";
    const cloudHome = new Home();
    let nimbo;
    let cloudAgent;
    let page;

    before(async () => {
        assert.ok(fs.existsSync(NIMBO_SIM), `${NIMBO_SIM} is missing: build nimbo-sim`);
        nimbo = await NimboSim.start([
            {
                nimboId: "N-1",
                apiKey: "key-1",
                apiSecret: SECRET,
                agentId: "agent-1",
                accessToken: TOKEN,
                feather: "feather-1",
                email: "alice@example.org",
                firstName: "Alice",
                lastName: "Liddell",
                allowedSkypeAccounts: [ACCOUNT],
            },
        ]);
        makeHistory(cloudHome, ACCOUNT, "Alice Liddell", 400);
        await cloudHome.startClient();
        // Sign-in and import every 2 s, a failed sign-in retried after 2 s.
        cloudAgent = await cloudHome.startAgent({ timings: "cloudConnect=2000,cloudRetry=2000,warning=500" });
        await cloudAgent.prepare();
    });

    after(() => {
        cloudHome.cleanup();
        if (nimbo) nimbo.stop();
    });

    const credentials = (token) => ({
        nimboHost: "127.0.0.1",
        nimboPort: nimbo.port,
        agentId: "agent-1",
        accessToken: token,
        apiKey: "key-1",
        apiSecret: SECRET,
        nimboId: "N-1",
    });
    const post = (body) =>
        cloudAgent.request("/nimbo/credentials.json", { method: "POST", body: JSON.stringify(body) });

    test("shows whether the backup is set up and connected, its last problem in words, and the import's progress", async () => {
        ({ page } = await openPage(browser.context, cloudAgent.base + "/app/"));
        await page.waitForFunction(() => document.getElementById("cloud-status").textContent === "Backup is not set up");

        assert.equal((await post(credentials("a-wrong-token"))).status, 200);
        await page.waitForFunction(() => document.getElementById("cloud-status").textContent === "Backup is not connected", null, {
            timeout: 20000,
        });
        await page.waitForFunction(() => /sign-in to the backup failed/.test(document.getElementById("cloud-detail").textContent), null, {
            timeout: 20000,
        });
        await waitFor(async () => (await cloudAgent.json("/info")).cloudProblem === "signInFailed", {
            what: "the failed sign-in as the cloud's problem",
        });
        await page.waitForFunction(() => /check the backup account's details/.test(document.getElementById("cloud-detail").textContent), null, {
            timeout: 20000,
        });
        await assertNoRawText(page);

        assert.equal((await post(credentials(TOKEN))).status, 200);
        await page.waitForFunction(() => document.getElementById("cloud-status").textContent === "Backup is connected", null, {
            timeout: 20000,
        });
        await waitFor(async () => (await cloudAgent.json("/info")).cloudProblem === "", { what: "the problem cleared" });
        await page.waitForFunction(() => document.getElementById("cloud-detail").textContent === "", null, { timeout: 20000 });
        // The import's progress, counted from the cache's upload marks, grows as parcels go.
        const shown = async () => {
            const m = /sent to the backup: ([\d,]+) of ([\d,]+)|All ([\d,]+) messages/.exec(await page.textContent("#import-text"));
            if (!m) return null;
            return m[3] ? { sent: Number(m[3].replace(/,/g, "")) } : { sent: Number(m[1].replace(/,/g, "")), total: Number(m[2].replace(/,/g, "")) };
        };
        await page.waitForSelector("#import-line:not([hidden])", { timeout: 30000 });
        const first = await shown();
        await waitFor(async () => ((await shown())?.sent ?? 0) > (first?.sent ?? 0), { timeout: 60000, what: "the import to go on" });
        const total = (await cloudAgent.json("/info")).historyImport.total;
        assert.equal(total, (await cloudAgent.search({})).count);
        assert.deepEqual(await axeFindings(page), []);
    });

    test("the delete dialog says the delete reaches the chat client's history and the cloud copy", async () => {
        await searchFromPage(page, { text: "" });
        await page.check("#items > li:first-child .chosen");
        await page.click("#delete-chosen");
        const said = await page.textContent("#delete-what");
        assert.match(said, /chat client's own history/);
        assert.match(said, /cloud backup's copy too/);
        await page.click("#cancel-delete");
        await page.close();
    });
});
