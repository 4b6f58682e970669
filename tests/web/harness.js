// Starts the built agent and the chat client stand-in in a throw-away home, and Debian's
// Chromium through Playwright, for the browser tests, the screenshots and the page timing.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN = process.env.PLOVIK_BIN || path.resolve(here, "../../build/bin");
export const AGENT = path.join(BIN, "plovik-agent");
export const SKYPE_SIM = path.join(BIN, "skype-sim");
export const NIMBO_SIM = path.join(BIN, "nimbo-sim");
export const CHROMIUM = process.env.PLOVIK_CHROMIUM || "/usr/bin/chromium";
export const APP_NAME = "Plovik Chat Search";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(pred, { timeout = 15000, step = 100, what = "a condition" } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await pred();
        if (value) return value;
        if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
        await sleep(step);
    }
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.unref();
        server.on("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

for (const program of [AGENT, SKYPE_SIM, CHROMIUM]) {
    if (!fs.existsSync(program))
        throw new Error(`${program} is missing: build the agent, and run scripts/setup for Chromium`);
}

// Homes not yet cleaned up; a run that ends early (an uncaught error) still ends their processes.
const liveHomes = new Set();
process.on("exit", () => {
    for (const home of liveHomes) home.cleanup();
});

// A temporary APPDATA with the client's data folder, and the processes started in it.
export class Home {
    constructor() {
        this.root = fs.mkdtempSync(path.join(os.tmpdir(), "plovik-web-"));
        this.appdata = path.join(this.root, "appdata");
        this.runtime = path.join(this.root, "run");
        fs.mkdirSync(path.join(this.appdata, "Skype"), { recursive: true });
        fs.mkdirSync(this.runtime, { mode: 0o700 });
        this.processes = [];
        liveHomes.add(this);
    }

    env(extra = {}) {
        const env = { ...process.env, APPDATA: this.appdata, XDG_RUNTIME_DIR: this.runtime, HOME: this.root };
        env.PLOVIK_SKYPE_CLIENT = SKYPE_SIM;
        for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "QT_QPA_PLATFORM"]) delete env[name];
        // The cloud stand-in runs on this machine: no proxy of the environment stands between.
        for (const name of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"])
            delete env[name];
        return { ...env, ...extra };
    }

    path(...parts) {
        return path.join(this.appdata, ...parts);
    }

    // `skype-sim ctl ...` for this home; returns its standard output.
    sim(...args) {
        return execFileSync(SKYPE_SIM, ["ctl", "--data", this.appdata, ...args], {
            env: this.env(),
            encoding: "utf8",
            timeout: 120000,
        });
    }

    // Runs SQL on an account's live database with the sqlite3 shell, waiting while the running
    // client holds the database (the shell alone gives up at once).
    sql(account, statement) {
        return execFileSync("sqlite3", ["-cmd", ".timeout 30000", this.path("Skype", account, "main.db"), statement], {
            encoding: "utf8",
        });
    }

    async startClient() {
        const child = spawn(SKYPE_SIM, ["--data", this.appdata], { env: this.env(), stdio: "ignore" });
        this.processes.push(child);
        await waitFor(() => fs.existsSync(this.path("Skype", "api.sock")), { what: "the chat client" });
        return child;
    }

    // The agent on a free port, or on `port` (the one of an agent that has gone, say); `timings`
    // is the text of PLOVIK_TIMINGS (shorter intervals); `env` adds to its environment.
    async startAgent({ port, timings, env = {} } = {}) {
        port = port || (await freePort());
        const extra = { ...env, PLOVIK_HTTP_PORT: String(port) };
        if (timings) extra.PLOVIK_TIMINGS = timings;
        const child = spawn(AGENT, [], { env: this.env(extra), stdio: "ignore" });
        this.processes.push(child);
        const agent = new AgentClient(port, child);
        await waitFor(() => agent.listening(), { what: "the agent to listen" });
        return agent;
    }

    cleanup() {
        liveHomes.delete(this);
        for (const child of this.processes) if (child.exitCode === null) child.kill("SIGKILL");
        // The agent may have started the client again itself.
        try {
            const pid = Number(fs.readFileSync(this.path("Skype", "skype-sim.pid"), "utf8").trim());
            if (pid > 0) process.kill(pid, "SIGKILL");
        } catch {
            // no client left
        }
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

export class AgentClient {
    constructor(port, child) {
        this.port = port;
        this.child = child;
        this.base = `http://127.0.0.1:${port}`;
    }

    listening() {
        return new Promise((resolve) => {
            const socket = net.connect(this.port, "127.0.0.1");
            socket.on("connect", () => socket.end(() => resolve(true)));
            socket.on("error", () => resolve(false));
        });
    }

    async request(pathname, options = {}) {
        const response = await fetch(this.base + pathname, options);
        return { status: response.status, headers: response.headers, text: await response.text() };
    }

    async json(pathname, body) {
        const r = await this.request(pathname, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
        if (r.status !== 200) throw new Error(`${pathname} answered ${r.status}: ${r.text}`);
        return JSON.parse(r.text);
    }

    search(request) {
        return this.json("/skype/message/search.json", request);
    }

    // Copies the client's history into the agent's cache and waits until the copy has ended.
    async prepare() {
        const before = await this.logText();
        const r = await this.request("/prepare");
        if (r.status !== 200) throw new Error(`/prepare answered ${r.status}: ${r.text}`);
        await waitFor(
            async () => {
                const info = await this.json("/info");
                const log = await this.logText();
                return !info.preparing && count(log, "<br />Prepared<br />") > count(before, "<br />Prepared<br />");
            },
            { timeout: 60000, what: "the cache copy" },
        );
        await waitFor(async () => (await this.json("/skype/status")).attachStatus === "Success", {
            timeout: 30000,
            what: "the client to attach again",
        });
    }

    async logText() {
        return "<br />" + (await this.request("/log")).text;
    }
}

// The cloud service stand-in on a free port, with its accounts (nimbo-sim's accounts file).
export class NimboSim {
    static async start(accounts) {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), "plovik-nimbo-"));
        const file = path.join(dir, "accounts.json");
        fs.writeFileSync(file, JSON.stringify(accounts));
        const child = spawn(NIMBO_SIM, ["--port", "0", "--accounts", file], { stdio: ["ignore", "pipe", "ignore"] });
        const port = await new Promise((resolve, reject) => {
            let out = "";
            child.stdout.on("data", (chunk) => {
                out += chunk;
                const m = /^listening on (\d+)/m.exec(out);
                if (m) resolve(Number(m[1]));
            });
            child.on("exit", () => reject(new Error(`nimbo-sim did not start: ${out}`)));
        });
        child.stdout.resume();
        const sim = new NimboSim();
        Object.assign(sim, { child, dir, port });
        return sim;
    }

    stop() {
        if (this.child.exitCode === null) this.child.kill("SIGKILL");
        fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

function count(text, part) {
    return text.split(part).length - 1;
}

// A fresh Chromium profile; pages from it report console errors, page errors and dialogs.
export async function launchBrowser(options = {}) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "plovik-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        args: [
            "--no-sandbox",
            "--disable-gpu",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-first-run",
        ],
        viewport: { width: 1280, height: 900 },
        ...options,
    });
    const close = async () => {
        await context.close();
        fs.rmSync(profile, { recursive: true, force: true });
    };
    return { context, close };
}

export async function openPage(context, url) {
    const page = await context.newPage();
    const problems = { consoleErrors: [], pageErrors: [], dialogs: [] };
    page.on("console", (m) => {
        if (m.type() === "error") problems.consoleErrors.push(m.text());
    });
    page.on("pageerror", (e) => problems.pageErrors.push(e.message));
    page.on("dialog", async (d) => {
        problems.dialogs.push(`${d.type()}: ${d.message()}`);
        await d.dismiss();
    });
    await page.goto(url);
    await waitForResults(page);
    return { page, problems };
}

// Waits for the search under way to be shown (or to fail).
export async function waitForResults(page) {
    await page.waitForSelector('#results[data-state="done"], #results[data-state="error"]');
}

// Submits a search from the form and waits for its results.
export async function searchFromPage(page, fields) {
    await page.fill("#search-text", fields.text ?? "");
    await page.fill("#people", fields.people ?? "");
    await page.fill("#from-day", fields.fromDay ?? "");
    await page.fill("#to-day", fields.toDay ?? "");
    await page.evaluate(() => {
        document.getElementById("results").dataset.state = "stale";
    });
    await page.press("#search-text", "Enter");
    await waitForResults(page);
}

export function shownUrls(page) {
    return page.$$eval("#items > li", (items) => items.map((li) => li.dataset.url));
}

// A history of generated messages for `account`, signed in and allowed to attach.
export function makeHistory(home, account, fullName, messages, seed = 7) {
    home.sim("signin", account, fullName);
    home.sim("populate", account, "--messages", String(messages), "--chats", "12", "--contacts", "10", "--seed", String(seed));
    home.sim("allow", APP_NAME);
}

// Unix seconds of a message's GUID (as the url "x..." the search answers with) set in the live database.
export function setMessageTime(home, account, url, seconds) {
    home.sql(account, `update Messages set timestamp = ${seconds} where guid = X'${url.slice(1)}'`);
}

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Serious and critical findings of an axe-core scan of the page as it is.
export async function axeFindings(page) {
    // Evaluated from outside the page, which its content security policy (no inline scripts) allows.
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
    const result = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) }));
    });
    return result.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// No console error, page error or dialog was recorded on the page.
export function assertClean(problems) {
    assert.deepEqual(problems.consoleErrors, [], "console errors");
    assert.deepEqual(problems.pageErrors, [], "page errors");
    assert.deepEqual(problems.dialogs, [], "dialogs");
}
