// Screenshots of the page's views for the README, made from the built agent and the chat client
// stand-in: the timeline above the results of a search, and a found message in its
// conversation. Not a test.
//
//   node view-shots.js [DIR]     (default: ../../docs)
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Home, launchBrowser, makeHistory, openPage, searchFromPage, setMessageTime } from "./harness.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.resolve(process.argv[2] || path.join(here, "../../docs"));
fs.mkdirSync(dir, { recursive: true });

const ZOE_CHAT = "#zoe/$alice;2020";
// A conversation about a trip, over a year and a half: [month offset, day, hour, from Zoë?, text].
const TALK = [
    [0, 3, 18, true, "Are we still thinking about the trip to Lisbon?"],
    [0, 3, 18, false, "Yes! Spring would be best, before it gets hot."],
    [0, 4, 9, true, "I found cheap flights for April, shall I book?"],
    [0, 4, 10, false, "Wait until I know my holidays, end of the week."],
    [2, 12, 20, true, "Holidays sorted? The trip is in six weeks."],
    [2, 12, 21, false, "Sorted: 14 to 21 April. Book the flights!"],
    [2, 13, 8, true, "Booked. Flight TP 1351, Tuesday 07:40."],
    [2, 13, 8, false, "Great, I'll look for a flat near Alfama."],
    [2, 13, 9, true, "A flat for the whole trip, or two nights in Sintra in between?"],
    [2, 13, 9, false, "Whole trip in Lisbon, Sintra is a day trip by train."],
    [3, 2, 19, true, "Packing list for the trip:\n- sunscreen\n- walking shoes\n- adapter"],
    [3, 2, 19, false, "And the tram 28 day pass, it saves a lot."],
    [3, 14, 6, true, "At the airport, where are you?"],
    [3, 14, 6, false, "Security queue, five minutes."],
    [3, 18, 22, true, "Best day of the trip so far: Belém and the pastries."],
    [4, 2, 21, false, "Photos of the trip are in the shared album."],
    [9, 20, 18, true, "Same trip next year, Porto this time?"],
    [9, 20, 19, false, "Porto & the Douro valley, yes please."],
    [15, 6, 12, true, "Porto trip: the train from Lisbon takes three hours."],
    [15, 6, 12, false, "Then we fly to Lisbon and take the train, like last time."],
];

const home = new Home();
let browser;
try {
    makeHistory(home, "alice", "Alice Liddell", 2000);
    home.sim("contact", "zoe", "Zoë Quill");
    await home.startClient();
    const start = new Date(2023, 0, 1);
    for (const [i, [months, day, hour, fromZoe, text]] of TALK.entries()) {
        const url = (fromZoe ? home.sim("receive", ZOE_CHAT, "zoe", text) : home.sim("send", ZOE_CHAT, text)).trim();
        const when = new Date(start.getFullYear(), start.getMonth() + months, day, hour, i);
        setMessageTime(home, "alice", url, Math.floor(when.getTime() / 1000));
    }
    const agent = await home.startAgent();
    await agent.prepare();
    browser = await launchBrowser({ viewport: { width: 1100, height: 760 } });

    const { page } = await openPage(browser.context, agent.base + "/app/");
    await page.emulateMedia({ colorScheme: "light" });
    await searchFromPage(page, { text: "trip" });
    await page.waitForSelector("#timeline:not([hidden])");
    await page.screenshot({ path: path.join(dir, "page-timeline.png") });
    console.log(path.join(dir, "page-timeline.png"));

    const hit = await page.$$eval("#items > li", (rows) => rows.findIndex((li) => /Packing list/.test(li.textContent)));
    await page.click(`#items > li:nth-child(${hit + 1}) .body`);
    await page.waitForSelector("#conv-items .hit");
    await page.screenshot({ path: path.join(dir, "page-conversation.png") });
    console.log(path.join(dir, "page-conversation.png"));
} finally {
    if (browser) await browser.close();
    home.cleanup();
}
