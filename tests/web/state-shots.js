// Screenshots of two states of the search page for the README, made from the built agent and
// stand-ins: the first run of an account whose history was never copied, and the cloud backup
// connected with the history import under way. Not a test.
//
//   node state-shots.js [DIR]     (default: ../../docs)
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Home, NimboSim, launchBrowser, makeHistory, openPage, waitFor } from "./harness.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.resolve(process.argv[2] || path.join(here, "../../docs"));
fs.mkdirSync(dir, { recursive: true });

const home = new Home();
let nimbo;
let browser;
try {
    makeHistory(home, "alice", "Alice Liddell", 2000);
    await home.startClient();
    nimbo = await NimboSim.start([
        {
            nimboId: "N-1",
            apiKey: "key-1",
            apiSecret: "secret-1",
            agentId: "agent-1",
            accessToken: "token-1",
            feather: "feather-1",
            email: "alice@example.org",
            firstName: "Alice",
            lastName: "Liddell",
            allowedSkypeAccounts: ["alice"],
        },
    ]);
    const agent = await home.startAgent({ timings: "cloudConnect=1500" });
    browser = await launchBrowser({ viewport: { width: 1280, height: 720 } });

    // The first run: what the copy means, before anything happens.
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: "light" });
    await page.goto(agent.base + "/app/");
    await page.waitForSelector("#setup:not([hidden])");
    await page.waitForSelector('#cloud-status:not(:empty)');
    await page.screenshot({ path: path.join(dir, "page-first-run.png") });
    console.log(path.join(dir, "page-first-run.png"));
    await page.click("#setup-start");
    await page.waitForSelector("#setup[hidden]", { state: "attached", timeout: 120000 });
    await page.close();

    // The cloud: credentials given, the history going up parcel by parcel.
    const r = await agent.request("/nimbo/credentials.json", {
        method: "POST",
        body: JSON.stringify({
            nimboHost: "127.0.0.1",
            nimboPort: nimbo.port,
            agentId: "agent-1",
            accessToken: "token-1",
            apiKey: "key-1",
            apiSecret: "secret-1",
            nimboId: "N-1",
        }),
    });
    if (r.status !== 200) throw new Error(`credentials: ${r.status} ${r.text}`);
    await waitFor(async () => ((await agent.json("/info")).historyImport?.sent ?? 0) > 0, {
        timeout: 60000,
        what: "the first parcel",
    });
    const { page: cloud } = await openPage(browser.context, agent.base + "/app/?q=meeting");
    await cloud.emulateMedia({ colorScheme: "light" });
    await cloud.waitForSelector("#import-line:not([hidden])");
    await cloud.screenshot({ path: path.join(dir, "page-cloud.png") });
    console.log(path.join(dir, "page-cloud.png"));
} finally {
    if (browser) await browser.close();
    home.cleanup();
    if (nimbo) nimbo.stop();
}
