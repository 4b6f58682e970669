// Measures the search page on the demo account (20,000 generated messages, made as scripts/demo
// makes them) and takes its screenshots. Not a test: it prints numbers.
//
//   node page-report.js [--screenshots DIR] [--runs N]
//
// First load: every file of the page with the browser's cache off: their total size, and the time
// from the start of the navigation until the last file has arrived (and until the load event). Render: for 20-item searches, the time from the API's answer reaching the page
// to the next painted frame (the page's own "search-render" measure).
import fs from "node:fs";
import path from "node:path";
import { Home, launchBrowser, openPage, searchFromPage } from "./harness.js";

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
};
const screenshotDir = option("--screenshots", null);
const runs = Number(option("--runs", "20"));

const WORDS = ["the", "meeting", "project", "tomorrow", "dinner", "thanks", "file", "call", "sure", "later"];

function summary(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms (${values.length} runs)`;
}

const home = new Home();
let browser;
try {
    home.sim("signin", "demo.user", "Demo User");
    home.sim("populate", "demo.user", "--messages", "20000", "--chats", "60", "--contacts", "40", "--seed", "7");
    home.sim("allow", "Plovik Chat Search");
    await home.startClient();
    const agent = await home.startAgent();
    await agent.prepare();

    // First load: the browser's cache is off, so every file comes from the agent each time. The
    // browser itself is started once, before the runs.
    const sizes = new Map();
    const filesDone = [];
    const loadDone = [];
    const b = await launchBrowser();
    for (let i = 0; i <= runs; i++) {
        const page = await b.context.newPage();
        const cdp = await b.context.newCDPSession(page);
        await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
        await page.goto(agent.base + "/app/", { waitUntil: "load" });
        const timing = await page.evaluate(() => {
            const files = performance
                .getEntriesByType("resource")
                .filter((e) => new URL(e.name).pathname.startsWith("/app/"));
            const nav = performance.getEntriesByType("navigation")[0];
            return {
                sizes: [nav, ...files].map((e) => [new URL(e.name).pathname, e.decodedBodySize]),
                lastFile: Math.max(nav.responseEnd, ...files.map((e) => e.responseEnd)),
                load: nav.loadEventEnd,
            };
        });
        await page.close();
        if (i === 0) continue; // the browser's own warm-up
        for (const [name, size] of timing.sizes) sizes.set(name, size);
        filesDone.push(timing.lastFile);
        loadDone.push(timing.load);
    }
    await b.close();
    const total = [...sizes.values()].reduce((a, b) => a + b, 0);
    console.log(`First load: ${sizes.size} files, ${total} bytes uncompressed (${(total / 1024).toFixed(1)} KiB)`);
    for (const [name, size] of [...sizes].sort()) console.log(`  ${name} ${size}`);
    console.log(`First load, all files arrived: ${summary(filesDone)}`);
    console.log(`First load, load event: ${summary(loadDone)}`);

    // Rendering 20 items after the API answered.
    browser = await launchBrowser();
    const { page } = await openPage(browser.context, agent.base + "/app/");
    const renders = [];
    for (let i = 0; i < runs; i++) {
        await searchFromPage(page, { text: WORDS[i % WORDS.length] });
        const shown = await page.locator("#items > li").count();
        if (shown !== 20) throw new Error(`"${WORDS[i % WORDS.length]}" showed ${shown} items, not 20`);
        renders.push(
            await page.evaluate(() => performance.getEntriesByName("search-render", "measure").pop().duration),
        );
    }
    console.log(`20-item search, answer to painted frame: ${summary(renders)}`);

    if (screenshotDir) {
        fs.mkdirSync(screenshotDir, { recursive: true });
        await page.setViewportSize({ width: 1280, height: 860 });
        await page.emulateMedia({ colorScheme: "light" });
        await searchFromPage(page, { text: "meeting", people: "" });
        await page.screenshot({ path: path.join(screenshotDir, "page-desktop.png") });
        await page.setViewportSize({ width: 390, height: 844 });
        await page.emulateMedia({ colorScheme: "dark" });
        await searchFromPage(page, { text: "dinner" });
        await page.screenshot({ path: path.join(screenshotDir, "page-phone.png") });
        console.log(`Screenshots in ${screenshotDir}`);
    }
} finally {
    if (browser) await browser.close();
    home.cleanup();
}
