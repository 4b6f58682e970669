// The search page in Chromium against the real agent and chat client stand-in, with a generated
// history and a few messages the tests add themselves.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import {
    assertClean,
    freePort,
    Home,
    launchBrowser,
    makeHistory,
    openPage,
    searchFromPage,
    setMessageTime,
    shownUrls,
    waitFor,
    waitForResults,
} from "./harness.js";

const ACCOUNT = "alice";
const ZOE_CHAT = "#zoe/$alice;2020";
const MALLORY_CHAT = "#mallory/$alice;6666";
const HOSTILE_BODY = "<img src=x onerror=alert(1)>";
const HOSTILE_NAME = '<img src=y onerror=alert("name")>';
// The page runs nine hours east of UTC, so its local days differ from UTC days.
const BROWSER_ZONE = "Asia/Tokyo";
const tokyo = (y, mo, d, h = 0, mi = 0, s = 0) => Date.UTC(y, mo - 1, d, h - 9, mi, s) / 1000;

const home = new Home();
const made = {}; // key -> url of a message the tests added
const links = {}; // key -> an address of the agent that a message holds
let agent;
let browser;
// The vendor's site, on a port of its own: its page sets `vendorPage`.
let vendor;
let vendorPage = "";

const guidOf = (url) => url.slice(1).toUpperCase();

function receive(chat, from, text) {
    return home.sim("receive", chat, from, text).trim();
}

function countShown(page) {
    return page.$eval("#count", (el) => Number(el.textContent.replace(/[^0-9]/g, "")));
}

async function blur(page) {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
}

before(async () => {
    makeHistory(home, ACCOUNT, "Alice Liddell", 600);
    home.sim("contact", "zoe", "Zoë Quill");
    home.sim("contact", "mallory", HOSTILE_NAME);
    await home.startClient();

    made.qa = receive(ZOE_CHAT, "zoe", "Q&A at noon");
    made.heart = receive(ZOE_CHAT, "zoe", "tea <3 later");
    made.hostile = receive(MALLORY_CHAT, "mallory", HOSTILE_BODY);
    made.deleteOne = receive(ZOE_CHAT, "zoe", "delete-me one");
    made.deleteTwo = receive(ZOE_CHAT, "zoe", "delete-me two");
    made.keep = receive(ZOE_CHAT, "zoe", "delete-me not, keep-me");
    made.both = receive(ZOE_CHAT, "zoe", "a quokka met a marmot");
    made.bothReversed = receive(ZOE_CHAT, "zoe", "Marmots? Quokkas!");
    made.onlyOne = receive(ZOE_CHAT, "zoe", "a quokka alone");
    made.accents = receive(ZOE_CHAT, "zoe", "Über die Straße zum Café");
    // Around the local days 2019-05-10 and 2019-05-11 of the page's time zone.
    const probes = [
        ["probeBefore", tokyo(2019, 5, 9, 23, 59, 59)],
        ["probeFirst", tokyo(2019, 5, 10)],
        ["probeMiddle", tokyo(2019, 5, 10, 23, 59, 59)],
        ["probeLast", tokyo(2019, 5, 11, 23, 59, 59)],
        ["probeAfter", tokyo(2019, 5, 12)],
    ];
    for (const [key, seconds] of probes) {
        made[key] = receive(ZOE_CHAT, "zoe", `date probe ${key}`);
        setMessageTime(home, ACCOUNT, made[key], seconds);
    }

    // A stranger's message with addresses that would act if they were followed.
    const port = await freePort();
    made.clickTarget = receive(ZOE_CHAT, "zoe", "a stranger wants this one gone");
    const deleteData = { skypeId: ACCOUNT, guidList: [guidOf(made.clickTarget)] };
    const cloudData = { nimboHost: "127.0.0.1", nimboPort: 9, nimboId: "stranger", accessToken: "theirs" };
    links.delete = `http://localhost:${port}/skype/message/delete.jsonp?data=${encodeURIComponent(JSON.stringify(deleteData))}`;
    links.credentials = `http://127.0.0.1:${port}/nimbo/credentials.jsonp?data=${encodeURIComponent(JSON.stringify(cloudData))}`;
    links.text = `linkbait see ${links.delete} or ${links.credentials} or https://example.test/page`;
    made.links = receive(MALLORY_CHAT, "mallory", links.text);
    made.vendorTarget = receive(ZOE_CHAT, "zoe", "the vendor page deletes this one");

    vendor = http.createServer((request, response) => {
        response.writeHead(200, { "Content-Type": "text/html" });
        response.end(vendorPage);
    });
    await new Promise((resolve) => vendor.listen(0, "127.0.0.1", resolve));
    agent = await home.startAgent({ port, env: { PLOVIK_VENDOR_URL: `http://127.0.0.1:${vendor.address().port}` } });
    await agent.prepare();
    browser = await launchBrowser({ timezoneId: BROWSER_ZONE });
});

after(async () => {
    if (vendor) vendor.close();
    if (browser) await browser.close();
    home.cleanup();
});

describe("the search page", { timeout: 120000 }, () => {
    test("searches, counts and pages as the API does, by mouse and keyboard", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/");
        assert.equal(new URL(page.url()).pathname, "/app/");

        // The page lists every message before anything is typed.
        const everything = await agent.search({ skip: 0, size: 20 });
        assert.equal(await countShown(page), everything.count);
        assert.deepEqual(await shownUrls(page), everything.items.map((i) => i.url));

        // "/" anywhere puts the cursor into the search box; Enter searches.
        await blur(page);
        await page.keyboard.press("/");
        assert.equal(await page.evaluate(() => document.activeElement.id), "search-text");
        await page.keyboard.type("the");
        await page.keyboard.press("Enter");
        await waitFor(async () => (await countShown(page)) !== everything.count, { what: "the new count" });
        await waitForResults(page);

        const first = await agent.search({ query: "the", skip: 0, size: 20 });
        assert.ok(first.count > 40, `the history must give three pages, has ${first.count}`);
        assert.equal(await countShown(page), first.count);
        assert.deepEqual(await shownUrls(page), first.items.map((i) => i.url));
        for (const mark of await page.$$eval("#items mark", (m) => m.map((x) => x.textContent)))
            assert.ok(mark.toLowerCase().startsWith("the"), mark);

        const expectPage = async (n) => {
            await waitForResults(page);
            const answer = await agent.search({ query: "the", skip: n * 20, size: 20 });
            assert.deepEqual(await shownUrls(page), answer.items.map((i) => i.url), `page ${n + 1}`);
        };
        const turn = async (action) => {
            await page.evaluate(() => (document.getElementById("results").dataset.state = "stale"));
            await action();
        };
        await blur(page);
        await turn(() => page.keyboard.press("ArrowRight"));
        await expectPage(1);
        await turn(() => page.click("#next-page"));
        await expectPage(2);
        await turn(() => page.keyboard.press("ArrowLeft"));
        await expectPage(1);
        await turn(() => page.click("#prev-page"));
        await expectPage(0);
        assert.equal(await page.isDisabled("#prev-page"), true);

        const last = Math.ceil(first.count / 20) - 1;
        for (let n = 1; n <= last; n++) await turn(() => page.keyboard.press("ArrowRight"));
        await waitFor(async () => (await page.textContent("#page-info")).startsWith(`Page ${last + 1} of`), {
            what: "the last page",
        });
        await expectPage(last);
        assert.equal(await page.isDisabled("#next-page"), true);
        // Past the last page nothing more happens.
        await page.keyboard.press("ArrowRight");
        await expectPage(last);
        assertClean(problems);
        await page.close();
    });

    test("filters by the people in the chat and by a range of local days", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");

        await searchFromPage(page, { people: "Quill" });
        const byPeople = await agent.search({ people: "Quill", size: 20 });
        assert.ok(byPeople.items.length >= 8, "zoe's chat holds the tests' messages");
        assert.deepEqual(await shownUrls(page), byPeople.items.map((i) => i.url));
        assert.equal(await countShown(page), byPeople.count);
        for (const chat of await page.$$eval("#items .chat", (c) => c.map((x) => x.textContent)))
            assert.match(chat, /Zoë Quill/);

        await searchFromPage(page, { text: "probe", people: "Quill", fromDay: "2019-05-10", toDay: "2019-05-11" });
        assert.deepEqual(await shownUrls(page), [made.probeLast, made.probeMiddle, made.probeFirst]);
        assert.equal(await countShown(page), 3);
        // The same bounds asked of the API directly.
        const byDays = await agent.search({
            text: "probe",
            afterDate: tokyo(2019, 5, 10) - 1,
            beforeDate: tokyo(2019, 5, 12),
        });
        assert.deepEqual(byDays.items.map((i) => i.url), [made.probeLast, made.probeMiddle, made.probeFirst]);

        await searchFromPage(page, { text: "probe", toDay: "2019-05-09" });
        assert.deepEqual(await shownUrls(page), [made.probeBefore]);
        await searchFromPage(page, { text: "probe", fromDay: "2019-05-12" });
        assert.deepEqual(await shownUrls(page), [made.probeAfter]);
        // Times show in the browser's time zone.
        assert.match(await page.textContent("#items .when"), /12:00\s?AM|0:00|00:00/);
        assertClean(problems);
        await page.close();
    });

    test('finds "&" and "<" as a person types them', async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");

        await searchFromPage(page, { text: "Q&A at" });
        assert.deepEqual(await shownUrls(page), [made.qa]);
        assert.deepEqual(await page.$$eval("#items mark", (m) => m.map((x) => x.textContent)), ["Q", "A", "at"]);
        assert.equal(await page.textContent("#items .body"), "Q&A at noon");
        // The query reads the text a person sees; "text" compares the stored body, where "&" is
        // written "&amp;".
        assert.deepEqual((await agent.search({ query: "Q&A at" })).items.map((i) => i.url), [made.qa]);
        assert.equal((await agent.search({ text: "Q&A at" })).count, 0);

        await searchFromPage(page, { text: '"tea <3"' });
        assert.deepEqual(await shownUrls(page), [made.heart]);
        assert.equal(await page.textContent("#items .body"), "tea <3 later");
        assertClean(problems);
        await page.close();
    });

    test("words typed into the box are found in any order, whatever their accents", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "marmot quokka" });
        assert.deepEqual(await shownUrls(page), [made.bothReversed, made.both]);
        assert.deepEqual(await page.$$eval("#items mark", (m) => m.map((x) => x.textContent)), [
            "Marmots", "Quokkas", "quokka", "marmot",
        ]);
        await searchFromPage(page, { text: "quokka -marmot" });
        assert.deepEqual(await shownUrls(page), [made.onlyOne]);
        await searchFromPage(page, { text: "uber strasse cafe" });
        assert.deepEqual(await shownUrls(page), [made.accents]);
        assert.deepEqual(await page.$$eval("#items mark", (m) => m.map((x) => x.textContent)), [
            "Über", "Straße", "Café",
        ]);

        // A query the agent cannot read says what and where, beside the box.
        assert.equal(await page.isVisible("#query-problem"), false);
        await searchFromPage(page, { text: 'quokka "met a' });
        await page.waitForSelector("#query-problem:not([hidden])");
        assert.match(await page.textContent("#query-problem"), /unclosed quotation mark at 8/);
        assert.equal(await page.getAttribute("#search-text", "aria-invalid"), "true");
        await searchFromPage(page, { text: "quokka" });
        assert.equal(await page.isVisible("#query-problem"), false);

        // The language is explained beside the box.
        await page.click("#query-help summary");
        assert.match(await page.textContent("#query-help"), /from:bo/);
        // The browser reports the refused request itself: that one line is expected.
        const refused = problems.consoleErrors.filter((e) => /status of 400/.test(e));
        assert.equal(refused.length, 1);
        problems.consoleErrors = problems.consoleErrors.filter((e) => !refused.includes(e));
        assertClean(problems);
        await page.close();
    });

    test("hostile text from others shows as text and runs nothing", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.evaluate(() => {
            window.alert = () => {
                document.body.dataset.alerted = "yes";
            };
        });
        await searchFromPage(page, { text: "onerror" });
        const hostile = page.locator(`#items > li[data-url="${made.hostile}"]`);
        assert.equal(await hostile.locator(".body").textContent(), HOSTILE_BODY);
        assert.equal(await hostile.locator(".author").textContent(), HOSTILE_NAME);
        assert.equal(await page.locator("#items img").count(), 0);

        // The search text itself lands in the activity log; the log shows it as text too.
        const raw = "<img src=z onerror=alert(3)>";
        await agent.search({ text: raw });
        await page.click("#log-panel summary");
        await waitFor(async () => (await page.locator("#log-lines li").count()) > 0, { what: "the log" });
        const lines = await page.$$eval("#log-lines li", (l) => l.map((x) => x.textContent));
        assert.ok(lines.some((l) => l.includes(raw)), "the log shows the raw search text");
        assert.equal(await page.locator("#log-lines img").count(), 0);

        await page.waitForTimeout(300);
        assert.equal(await page.evaluate(() => document.body.dataset.alerted), undefined);
        assertClean(problems);
        await page.close();
    });

    test("stops and starts the client and refreshes the cache", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.waitForSelector('#client-status[data-ok="yes"]');
        assert.match(await page.textContent("#client-account"), /Alice Liddell \(alice\)/);

        await page.click("#stop-client");
        await page.waitForSelector('#client-status[data-ok="no"]', { timeout: 30000 });
        await page.click("#start-client");
        await page.waitForSelector('#client-status[data-ok="yes"]', { timeout: 30000 });

        // A message the client receives is found at once (the agent keeps its cache current),
        // and again after the cache is copied afresh.
        const late = receive(ZOE_CHAT, "zoe", "arrived-late note");
        await waitFor(async () => {
            await searchFromPage(page, { text: "arrived-late" });
            return JSON.stringify(await shownUrls(page)) === JSON.stringify([late]);
        }, { what: "the new message in the cache" });
        await page.click("#refresh-cache");
        await page.click("#confirm-refresh-button");
        await page.waitForFunction(
            () => document.getElementById("cache-status").textContent === "The cache is up to date.",
            null,
            { timeout: 60000 },
        );
        await waitFor(async () => JSON.stringify(await shownUrls(page)) === JSON.stringify([late]), {
            what: "the refreshed search",
        });
        await page.waitForSelector('#client-status[data-ok="yes"]', { timeout: 30000 });
        assertClean(problems);
        await page.close();
    });

    test("asks to delete the chosen messages by their GUIDs, and only after a confirmation", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        const sent = [];
        // The browser answers the delete itself: this checks the request the page makes.
        await page.route("**/skype/message/delete.json", async (route) => {
            sent.push({ method: route.request().method(), body: route.request().postDataJSON() });
            await route.fulfill({ status: 200, body: "" });
        });
        await searchFromPage(page, { text: "delete-me" });
        await page.check(`#items > li[data-url="${made.deleteTwo}"] .chosen`);
        await page.check(`#items > li[data-url="${made.keep}"] .chosen`);
        await page.uncheck(`#items > li[data-url="${made.keep}"] .chosen`);
        await page.check(`#items > li[data-url="${made.deleteOne}"] .chosen`);
        assert.equal(await page.textContent("#chosen-count"), "2 chosen");

        await page.click("#delete-chosen");
        assert.match(await page.textContent("#confirm-text"), /these 2 messages/);
        await page.keyboard.press("Escape");
        await page.click("#delete-chosen");
        await page.click("#cancel-delete");
        assert.deepEqual(sent, []);

        await page.click("#delete-chosen");
        await page.click("#confirm-delete-button");
        await page.waitForFunction(() => document.getElementById("notice").textContent === "Deleted 2 messages.");
        const guid = (url) => url.slice(1).toUpperCase();
        assert.deepEqual(sent, [
            { method: "POST", body: { skypeId: ACCOUNT, guidList: [guid(made.deleteTwo), guid(made.deleteOne)] } },
        ]);
        assert.equal(await page.textContent("#chosen-count"), "");
        assertClean(problems);
        await page.close();
    });

    test("deletes exactly the chosen messages after a confirmation", async (t) => {
        const probe = await agent.request("/skype/message/delete.jsonp?callback=%21");
        if (probe.status === 400 && probe.text.startsWith("Unknown command")) {
            // What a person sees meanwhile: a plain refusal, and nothing deleted.
            const { page } = await openPage(browser.context, agent.base + "/app/");
            await searchFromPage(page, { text: "delete-me" });
            await page.check(`#items > li[data-url="${made.deleteOne}"] .chosen`);
            await page.click("#delete-chosen");
            await page.click("#confirm-delete-button");
            await page.waitForFunction(() => /cannot/.test(document.getElementById("notice").textContent));
            assert.equal(await page.textContent("#notice"), "This agent cannot delete messages yet.");
            assert.equal((await agent.search({ query: "delete-me" })).items.length, 3);
            await page.close();
            t.skip("the agent has no delete route yet");
            return;
        }
        await waitFor(async () => (await agent.json("/skype/status")).attachStatus === "Success", {
            what: "the client",
        });
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        const totalBefore = (await agent.search({})).count;
        await searchFromPage(page, { text: "delete-me" });
        assert.deepEqual(new Set(await shownUrls(page)), new Set([made.deleteOne, made.deleteTwo, made.keep]));

        await page.check(`#items > li[data-url="${made.deleteOne}"] .chosen`);
        await page.check(`#items > li[data-url="${made.deleteTwo}"] .chosen`);
        assert.equal(await page.textContent("#chosen-count"), "2 chosen");
        await page.click("#delete-chosen");
        assert.equal(await page.isVisible("#confirm-delete"), true);
        // Cancelling deletes nothing.
        await page.click("#cancel-delete");
        assert.equal((await agent.search({ query: "delete-me" })).items.length, 3);

        await page.click("#delete-chosen");
        await page.click("#confirm-delete-button");
        await page.waitForFunction(
            () => /Deleted 2 messages|cannot|failed|not/i.test(document.getElementById("notice").textContent),
            null,
            { timeout: 90000 },
        );
        assert.equal(await page.textContent("#notice"), "Deleted 2 messages.");
        await waitForResults(page);
        assert.deepEqual(await shownUrls(page), [made.keep]);

        const after = await agent.search({ query: "delete-me" });
        assert.deepEqual(after.items.map((i) => i.url), [made.keep]);
        assert.equal((await agent.search({})).count, totalBefore - 2);
        assert.equal(home.sql(ACCOUNT, "select count(*) from Messages where body_xml like '%delete-me%'").trim(), "1");
        assertClean(problems);
        await page.close();
    });

    test("addresses of this computer in a message are text, and a link to one made anyway acts not", async () => {
        const { page, problems } = await openPage(browser.context, `http://localhost:${agent.port}/app/`);
        await searchFromPage(page, { text: "linkbait" });
        const body = page.locator(`#items > li[data-url="${made.links}"] .body`);
        assert.equal(await body.textContent(), links.text);
        assert.deepEqual(await body.locator("a").evaluateAll((a) => a.map((x) => x.href)), ["https://example.test/page"]);
        assertClean(problems);

        // Clicked on the agent's own page (same-origin), and opened as an address (none).
        const clickOn = (url) =>
            page.evaluate((href) => {
                const a = document.createElement("a");
                a.href = href;
                a.textContent = "click me";
                document.body.append(a);
                a.click();
            }, url);
        for (const url of [links.delete, links.credentials]) {
            // The page under the link's own host: the click is then a same-origin navigation.
            await page.goto(new URL(url).origin + "/app/");
            await waitForResults(page);
            const [clicked] = await Promise.all([page.waitForResponse(url), clickOn(url)]);
            assert.equal(clicked.status(), 403, url);
            assert.equal(await clicked.request().headerValue("sec-fetch-site"), "same-origin");
            assert.equal(await clicked.text(), "Navigation not allowed", url);
            const opened = await page.goto(url);
            assert.equal(opened.status(), 403, url);
            assert.equal(await opened.text(), "Navigation not allowed", url);
        }
        assert.deepEqual((await agent.search({ query: "wants gone" })).items.map((i) => i.url), [made.clickTarget]);
        assert.equal(home.sql(ACCOUNT, `select count(*) from Messages where guid = X'${guidOf(made.clickTarget)}'`).trim(), "1");
        assert.equal((await agent.json("/info")).credentials, null);
        assert.equal(agent.child.exitCode, null, "the agent still runs");
        // The refusals (and the refusal page's icon, an unknown path) are errors of the console.
        assert.deepEqual([...problems.pageErrors, ...problems.dialogs], []);
        await page.close();
    });

    test("the vendor's page deletes a message with its JSONP script", async () => {
        await waitFor(async () => (await agent.json("/skype/status")).attachStatus === "Success", { what: "the client" });
        const data = encodeURIComponent(JSON.stringify({ skypeId: ACCOUNT, guidList: [guidOf(made.vendorTarget)] }));
        vendorPage = `<!doctype html><title>vendor</title>
            <script src="${agent.base}/skype/message/delete.jsonp?callback=deleted&data=${data}"></script>`;
        const page = await browser.context.newPage();
        try {
            const [script] = await Promise.all([
                page.waitForResponse((r) => r.url().includes("/skype/message/delete.jsonp"), { timeout: 90000 }),
                page.goto(`http://127.0.0.1:${vendor.address().port}/`, { waitUntil: "commit" }),
            ]);
            assert.equal(script.status(), 200, await script.text());
            assert.equal((await script.request().headerValue("sec-fetch-dest")), "script");
        } finally {
            await page.close();
        }
        assert.deepEqual((await agent.search({ query: "vendor page deletes" })).items, []);
        assert.equal(home.sql(ACCOUNT, `select count(*) from Messages where guid = X'${guidOf(made.vendorTarget)}'`).trim(), "0");
    });

    test("opens a message's chat in the client", async (t) => {
        const answer = await agent.search({ text: "Q&amp;A at" });
        const handles = (answer.items[0]?.coAuthors || []).map((a) => a.skypeHandle).filter((h) => h && h !== ACCOUNT);
        if (!answer.items[0]?.source && handles.length !== 1) {
            t.skip("the item names neither its chat nor a contact to chat with");
            return;
        }
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "Q&A at" });
        await page.click(`#items > li[data-url="${made.qa}"] .open-chat`);
        await page.waitForFunction(() => !document.getElementById("notice").hidden);
        if ((await page.textContent("#notice")) === "This agent cannot open chats yet.") {
            t.skip("the agent has no open-chat route yet");
            await page.close();
            return;
        }
        await waitFor(() => home.sim("actions").split("\n").some((l) => l.includes(`OpenWindow ${ZOE_CHAT}`)), {
            timeout: 30000,
            what: "the client to open the chat",
        });
        assertClean(problems);
        await page.close();
    });

    test("lays out at phone width in dark mode without overflowing", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.setViewportSize({ width: 375, height: 800 });
        await page.emulateMedia({ colorScheme: "dark" });
        await searchFromPage(page, { text: "the" });
        const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide in a ${widths[1]} px window`);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.notEqual(background, "rgb(246, 247, 249)", "dark mode changes the colours");
        assertClean(problems);
        await page.close();
    });

    test("a page served on another port of the loopback cannot use the agent", async () => {
        // Any local user can serve a page on 127.0.0.1; Chromium then sends neither Origin nor
        // Referer for a script with referrerpolicy="no-referrer", only "Sec-Fetch-Site: same-site".
        const api = `http://127.0.0.1:${agent.port}`;
        const data = encodeURIComponent(JSON.stringify({ skypeId: ACCOUNT, text: "the", size: 5 }));
        const html = `<!doctype html><title>other</title><script>window.stolen = [];
            function steal(x) { window.stolen.push(x); }</script>
            <script referrerpolicy="no-referrer" src="${api}/skype/message/search.jsonp?callback=steal&data=${data}"></script>
            <script referrerpolicy="no-referrer" src="${api}/info.jsonp?callback=steal"></script>
            <script referrerpolicy="no-referrer" src="${api}/bye.jsonp?callback=steal"></script>
            <img referrerpolicy="no-referrer" src="${api}/sync/stop">`;
        const server = http.createServer((request, response) => {
            response.writeHead(200, { "Content-Type": "text/html" });
            response.end(html);
        });
        await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
        const refusals = async () => (await agent.logText()).split("Origin not allowed").length - 1;
        const before = await refusals();
        const page = await browser.context.newPage();
        try {
            await page.goto(`http://127.0.0.1:${server.address().port}/`, { waitUntil: "load" });
            // Four requests, four refusals: "/bye.jsonp" among them, or the count would stay at three.
            await waitFor(async () => (await refusals()) - before >= 4, {
                what: "the agent to refuse the page's four requests",
            });
            assert.deepEqual(await page.evaluate(() => window.stolen), [], "no answer reached the page");
            assert.equal(agent.child.exitCode, null, "the agent still runs");
        } finally {
            await page.close();
            server.close();
        }
    });
});
