// The page's views in Chromium against the real agent and chat client stand-in: a result opened
// in its conversation, the list of chats, the timeline of the matches and the exports.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { assertClean, axeFindings, Home, launchBrowser, makeHistory, openPage, searchFromPage, setMessageTime, shownUrls, waitFor } from "./harness.js";


const ACCOUNT = "alice";
const ZOE_CHAT = "#zoe/$alice;2020";
const CAROL_CHAT = "#carol/$alice;3030";
const THREAD = 60; // messages of the conversation with Zoë, "zqthread 00" to "zqthread 59"
const HIT = 30; // the one of them that holds the word "ctxhit"
const CLUBS = 14; // group chats "Club 1" to "Club 14", one message each
// Matches of "tlprobe" by month of 2018 (local time): three in January, none in February, five in
// March.
const PROBES = [
    [2018, 1, 10], [2018, 1, 15], [2018, 1, 20],
    [2018, 3, 3], [2018, 3, 3], [2018, 3, 12], [2018, 3, 20], [2018, 3, 28],
];

const home = new Home();
const thread = []; // urls of the thread, oldest first
let agent;
let browser;

const lineText = (i) => `zqthread ${String(i).padStart(2, "0")}`;

// The conversation once it shows messages; its texts in order.
async function conversationTexts(page) {
    await page.waitForSelector("#conversation:not([hidden]) #conv-items > li");
    return page.$$eval("#conv-items > li .body", (bodies) => bodies.map((b) => b.textContent));
}

const focusedUrl = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.url);

before(async () => {
    makeHistory(home, ACCOUNT, "Alice Liddell", 300);
    home.sim("contact", "zoe", "Zoë Quill");
    home.sim("contact", "carol", "Carol Ames");
    await home.startClient();
    const start = Date.UTC(2017, 5, 1, 12) / 1000;
    for (let i = 0; i < THREAD; i++) {
        const text = i === HIT ? `${lineText(i)} ctxhit` : lineText(i);
        const url = (i % 3 ? home.sim("receive", ZOE_CHAT, "zoe", text) : home.sim("send", ZOE_CHAT, text)).trim();
        setMessageTime(home, ACCOUNT, url, start + i * 60);
        thread.push(url);
    }
    for (const [y, m, d] of PROBES) {
        const url = home.sim("receive", CAROL_CHAT, "carol", `tlprobe ${y}-${m}-${d}`).trim();
        setMessageTime(home, ACCOUNT, url, new Date(y, m - 1, d, 12).getTime() / 1000);
    }
    for (let i = 1; i <= CLUBS; i++) {
        const name = `#alice/$club${i};${(0xc100 + i).toString(16)}`;
        home.sim("chat", name, "--topic", `Club ${i}`, "zoe", "carol");
        home.sim("receive", name, "carol", `club ${i} meets`);
    }
    agent = await home.startAgent();
    await agent.prepare();
    browser = await launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
    home.cleanup();
});

describe("the page's views", { timeout: 180000 }, () => {
    test("a result opens in its conversation, earlier and later come on demand, back returns to the row", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "ctxhit" });
        assert.deepEqual(await shownUrls(page), [thread[HIT]]);

        // A click on the row's checkbox chooses it and opens nothing.
        await page.click("#items > li .chosen");
        assert.equal(await page.isHidden("#conversation"), true);
        assert.equal(await page.isChecked("#items > li .chosen"), true);

        await page.click("#items > li .body");
        let texts = await conversationTexts(page);
        assert.deepEqual(texts, Array.from({ length: 41 }, (_, k) => (k + 10 === HIT ? `${lineText(HIT)} ctxhit` : lineText(k + 10))));
        assert.equal(await page.$eval("#conv-items .hit", (li) => li.dataset.url), thread[HIT]);
        assert.equal(await page.$eval("#conv-items .hit mark", (m) => m.textContent), "ctxhit");
        assert.equal(await focusedUrl(page), thread[HIT], "the focus is on the found message");
        assert.match(await page.textContent("#conv-title"), /Zoë Quill/);
        assert.match(page.url(), /view=message/);
        // The found message is in sight.
        assert.ok(await page.$eval("#conv-items .hit", (li) => {
            const r = li.getBoundingClientRect();
            return r.top >= 0 && r.bottom <= window.innerHeight;
        }));

        await page.click("#conv-earlier");
        await waitFor(async () => (await page.$$("#conv-items > li")).length === 51, { what: "earlier messages" });
        assert.equal(await page.isHidden("#conv-earlier"), true, "nothing earlier is left");
        await page.click("#conv-later");
        await waitFor(async () => (await page.$$("#conv-items > li")).length === THREAD, { what: "later messages" });
        assert.equal(await page.isHidden("#conv-later"), true, "nothing later is left");
        texts = await conversationTexts(page);
        assert.deepEqual(texts.map((t) => t.replace(" ctxhit", "")), Array.from({ length: THREAD }, (_, i) => lineText(i)));

        // The browser's back: the results as they were, the row focused.
        await page.goBack();
        await page.waitForSelector("#results:not([hidden])");
        assert.equal(await page.isHidden("#conversation"), true);
        assert.equal(await focusedUrl(page), thread[HIT]);
        assert.equal(await page.isChecked("#items > li .chosen"), true, "the results were kept, choice and all");
        // Forward shows the conversation again.
        await page.goForward();
        await conversationTexts(page);
        assert.equal(await focusedUrl(page), thread[HIT]);
        assertClean(problems);
        await page.close();
    });

    test("scrolling to a conversation's ends loads the earlier and the later messages", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.setViewportSize({ width: 1000, height: 600 });
        await searchFromPage(page, { text: "ctxhit" });
        await page.click("#items > li .body");
        await conversationTexts(page);
        const shown = async () => (await page.$$("#conv-items > li")).length;
        assert.equal(await shown(), 41, "opening loads nothing more by itself");
        const scrollUntil = async (dy, count, what) => {
            await page.mouse.move(500, 300);
            await waitFor(
                async () => {
                    if ((await shown()) >= count) return true;
                    await page.mouse.wheel(0, dy);
                    return false;
                },
                { what },
            );
        };
        await scrollUntil(-800, 51, "the earlier messages");
        const texts = await conversationTexts(page);
        assert.equal(texts[0], lineText(0));
        await scrollUntil(800, THREAD, "the later messages");
        assert.equal((await conversationTexts(page)).at(-1), lineText(THREAD - 1));
        assertClean(problems);
        await page.close();
    });

    test("an address of a message no longer there says so, and Back leads to the results", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/?q=ctxhit");
        await page.goto(agent.base + "/app/?q=ctxhit&view=message&msg=x00112233445566778899AABBCCDDEEFF");
        await page.waitForFunction(() => /no longer in the history/.test(document.getElementById("conv-status").textContent));
        assert.equal(await page.isHidden("#results"), true);
        await page.click("#conv-back");
        await page.waitForSelector('#results:not([hidden])[data-state="done"]');
        assert.deepEqual(await shownUrls(page), [thread[HIT]]);
        assert.doesNotMatch(page.url(), /view=/);
        // The agent answered 404: the only console line is the browser's own about it.
        problems.consoleErrors = problems.consoleErrors.filter((e) => !/status of 404/.test(e));
        assertClean(problems);
        await page.close();
    });

    test("the keyboard alone opens a result and comes back, scrolled where it was", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.setViewportSize({ width: 1000, height: 600 });
        await searchFromPage(page, { text: "zqthread" });
        const urls = await shownUrls(page);
        assert.equal(urls.length, 20);
        // Tab from the checkbox of the 15th row reaches the row itself; Enter opens it.
        const row = `#items > li:nth-child(15)`;
        await page.focus(`${row} .chosen`);
        await page.keyboard.press("Shift+Tab");
        assert.equal(await focusedUrl(page), urls[14]);
        const scrollY = await page.evaluate(() => window.scrollY);
        assert.ok(scrollY > 0, "the row is down the page");
        await page.keyboard.press("Enter");
        await conversationTexts(page);
        assert.equal(await focusedUrl(page), urls[14]);
        assert.equal(await page.evaluate(() => document.getElementById("conversation").contains(document.activeElement)), true);

        // The visible Back button, by keyboard.
        await page.focus("#conv-back");
        await page.keyboard.press("Enter");
        await page.waitForSelector("#results:not([hidden])");
        assert.equal(await focusedUrl(page), urls[14]);
        assert.ok(Math.abs((await page.evaluate(() => window.scrollY)) - scrollY) <= 2, "scrolled where it was");
        assert.deepEqual(await shownUrls(page), urls);
        assertClean(problems);
        await page.close();
    });

    test("the chats view lists, filters and pages the chats as the agent does, and opens one", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.click("#to-chats");
        await page.waitForSelector('#chats[data-state="done"]');
        assert.equal(await page.evaluate(() => document.activeElement.id), "chats-title");
        const all = await agent.json("/skype/chats.json", { skypeId: ACCOUNT, text: "", skip: 0, size: 500 });
        const allChats = all.items;
        assert.ok(all.count > 20, `${all.count} chats, more than a page`);
        const names = () => page.$$eval("#chats-items .open-conversation", (bs) => bs.map((b) => b.dataset.name));
        assert.deepEqual(await names(), allChats.slice(0, 20).map((c) => c.name));
        assert.match(await page.textContent("#chats-count"), new RegExp(`^${all.count} chats`));
        await page.click("#chats-next");
        await waitFor(async () => (await names())[0] === allChats[20].name, { what: "the second page" });
        assert.deepEqual(await names(), allChats.slice(20, 40).map((c) => c.name));
        assert.match(page.url(), /cpage=2/);

        await page.fill("#chats-filter", "Club 1");
        await page.press("#chats-filter", "Enter");
        const clubs = await agent.json("/skype/chats.json", { skypeId: ACCOUNT, text: "Club 1", skip: 0, size: 100 });
        const clubChats = clubs.items;
        assert.ok(clubs.count >= 1 && clubs.count < all.count, `${clubs.count} of ${all.count} chats match`);
        assert.ok(clubChats.some((c) => c.title === "Club 1"), "Club 1 is among them");
        await waitFor(async () => (await names()).length === clubs.count, { what: "the filtered chats" });
        assert.deepEqual(await names(), (clubs.items).map((c) => c.name));
        assert.equal(await page.isHidden("#chats-pager"), true);

        // Zoë's chat (found by her handle): its newest messages, then older ones until none are left.
        await page.fill("#chats-filter", "zoe");
        await page.press("#chats-filter", "Enter");
        await waitFor(async () => (await names()).includes(ZOE_CHAT), { what: "Zoë's chat" });
        await page.click(`#chats-items .open-conversation[data-name="${ZOE_CHAT}"]`);
        let texts = await conversationTexts(page);
        assert.equal(texts[texts.length - 1], lineText(THREAD - 1), "the newest message comes last");
        assert.ok(texts.length < THREAD, "a page, not the whole chat");
        while (await page.isVisible("#conv-earlier")) {
            const n = texts.length;
            await page.click("#conv-earlier");
            await waitFor(async () => (await page.$$("#conv-items > li")).length > n || (await page.isHidden("#conv-earlier")), {
                what: "older messages",
            });
            texts = await conversationTexts(page);
        }
        assert.deepEqual(texts.map((t) => t.replace(" ctxhit", "")), Array.from({ length: THREAD }, (_, i) => lineText(i)));

        // Back to the chats as they were, the chat's row focused.
        await page.click("#conv-back");
        await page.waitForSelector("#chats:not([hidden])");
        await waitFor(() => page.evaluate(() => document.activeElement.dataset.name), { what: "the focus" });
        assert.equal(await page.evaluate(() => document.activeElement.dataset.name), ZOE_CHAT);
        assert.equal(await page.inputValue("#chats-filter"), "zoe");
        assertClean(problems);
        await page.close();
    });

    test("the timeline shows the matches by period and a bar narrows the dates to it", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "tlprobe" });
        await page.waitForSelector('#timeline:not([hidden])[data-unit="month"]');
        const bars = () =>
            page.$$eval("#timeline-bars .bar", (bs) => bs.map((b) => ({ label: b.getAttribute("aria-label"), count: Number(b.dataset.count) })));
        let shown = await bars();
        assert.deepEqual(shown.map((b) => b.count), [3, 0, 5]);
        assert.match(shown[0].label, /January 2018: 3 messages/);
        assert.match(shown[1].label, /February 2018: 0 messages/);
        // One tab stop; the arrow keys move between the bars and leave the results' page alone.
        assert.equal((await page.$$('#timeline-bars .bar[tabindex="0"]')).length, 1);
        await page.focus('#timeline-bars .bar[tabindex="0"]');
        await page.keyboard.press("Home");
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("ArrowRight");
        assert.match(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), /March 2018/);
        assert.deepEqual(await axeFindings(page), [], "axe findings with the timeline");
        await page.evaluate(() => {
            document.getElementById("results").dataset.state = "stale";
        });
        await page.keyboard.press("Enter");
        await page.waitForSelector('#results[data-state="done"]');
        assert.equal(await page.inputValue("#from-day"), "2018-03-01");
        assert.equal(await page.inputValue("#to-day"), "2018-03-31");
        assert.match(await page.textContent("#count"), /^5 messages/);
        assert.match(page.url(), /from=2018-03-01&to=2018-03-31/);
        // Within a month, days: from the first match's to the last one's.
        await page.waitForSelector('#timeline:not([hidden])[data-unit="day"]');
        shown = await bars();
        assert.equal(shown.length, 26, "3 to 28 March");
        assert.equal(shown.reduce((n, b) => n + b.count, 0), 5);
        assert.deepEqual([shown[0].count, shown[9].count, shown[17].count, shown[25].count], [2, 1, 1, 1]);
        // Back: the whole span again.
        await page.goBack();
        await page.waitForSelector('#timeline:not([hidden])[data-unit="month"]');
        assert.equal(await page.inputValue("#from-day"), "");
        assertClean(problems);
        await page.close();
    });

    test("exports the search and the open conversation as CSV, HTML and text", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await searchFromPage(page, { text: "zqthread" });
        const download = async (selector) => {
            const [file] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
            return { name: file.suggestedFilename(), text: fs.readFileSync(await file.path(), "utf8") };
        };
        const csv = await download("#export-search-csv");
        assert.match(csv.name, /\.csv$/);
        const lines = csv.text.replace(/^\ufeff/, "").trimEnd().split(/\r\n/);
        assert.equal(lines[0], "time,chat,author,authorName,text,url");
        assert.equal(lines.length - 1, THREAD, "every match, not a page");
        assert.deepEqual(new Set(lines.slice(1).map((l) => l.split(",").pop())), new Set(thread));
        const html = await download("#export-search-html");
        assert.match(html.name, /\.html?$/);
        assert.match(html.text, /zqthread 59/);
        assert.doesNotMatch(html.text, /<script/i);
        const txt = await download("#export-search-txt");
        assert.match(txt.name, /\.txt$/);
        assert.match(txt.text, /\] [^:\n]+: zqthread 00/);

        // The conversation's export is the whole chat, whatever part of it is shown.
        await searchFromPage(page, { text: "ctxhit" });
        await page.click("#items > li .body");
        await conversationTexts(page);
        const chat = await download("#export-conv-csv");
        const chatLines = chat.text.replace(/^\ufeff/, "").trimEnd().split(/\r\n/);
        assert.equal(chatLines.length - 1, THREAD);
        for (const format of ["html", "txt"]) {
            const file = await download(`#export-conv-${format}`);
            assert.match(file.text, /zqthread 00/);
        }
        assertClean(problems);
        await page.close();
    });

    test("the new views have no axe findings and fit a phone in dark mode", async () => {
        const { page, problems } = await openPage(browser.context, agent.base + "/app/");
        await page.setViewportSize({ width: 375, height: 800 });
        await page.emulateMedia({ colorScheme: "dark" });
        const fits = async (what) => {
            const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
            assert.ok(scroll <= inner, `${what} is ${scroll} px wide in a ${inner} px window`);
        };
        await searchFromPage(page, { text: "tlprobe" });
        await page.waitForSelector("#timeline:not([hidden])");
        await fits("the results with the timeline");
        await page.click("#items > li .body");
        await conversationTexts(page);
        await fits("the conversation");
        assert.deepEqual(await axeFindings(page), [], "axe findings in the conversation");
        const background = await page.$eval("#conv-items > li", (li) => getComputedStyle(li).backgroundColor);
        assert.notEqual(background, "rgb(255, 255, 255)", "dark mode reaches the conversation");
        await page.click("#to-chats");
        await page.waitForSelector('#chats[data-state="done"]');
        await fits("the chats");
        assert.deepEqual(await axeFindings(page), [], "axe findings in the chats");
        assertClean(problems);
        await page.close();
    });
});
