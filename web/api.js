// Requests to the agent that served this page. Paths are relative to its origin, so the page never
// talks to anything else.

export class AgentError extends Error {
    constructor(status, body) {
        super(body || `The agent answered ${status}`);
        this.status = status;
        // The agent answers 400 "Unknown command <path>" for a route it does not have.
        this.notOffered = status === 400 && /^Unknown command /.test(body || "");
    }
}

async function call(path, { method = "GET", body } = {}) {
    const options = { method, cache: "no-store", credentials: "same-origin" };
    if (body !== undefined) {
        options.body = JSON.stringify(body);
        options.headers = { "Content-Type": "application/json" };
    }
    let response;
    try {
        response = await fetch(path, options);
    } catch (e) {
        throw new AgentError(0, "The agent does not answer. Is it running?");
    }
    const text = await response.text();
    if (!response.ok) throw new AgentError(response.status, text.trim());
    return text;
}

async function callJson(path, options) {
    const text = await call(path, options);
    try {
        return JSON.parse(text);
    } catch (e) {
        throw new AgentError(200, "The agent's answer was not JSON");
    }
}

export const agent = {
    info: () => callJson("/info"),
    clientStatus: () => callJson("/skype/status"),
    startClient: () => callJson("/skype/start"),
    stopClient: () => callJson("/skype/stop"),
    prepare: () => call("/prepare"),
    log: () => call("/log"),
    search: (request) => callJson("/skype/message/search.json", { method: "POST", body: request }),
    deleteMessages: (skypeId, guidList) =>
        call("/skype/message/delete.json", { method: "POST", body: { skypeId, guidList } }),
    openChat: (path) => call(path),
    context: (request) => callJson("/skype/message/context.json", { method: "POST", body: request }),
    chats: (request) => callJson("/skype/chats.json", { method: "POST", body: request }),
    chatMessages: (request) => callJson("/skype/chat/messages.json", { method: "POST", body: request }),
};

// The address of an export as a download link: the request (a search's, or {"name"} of a chat)
// with its format, as JSON in the query string.
export function exportAddress(request, format) {
    return "/skype/message/export?data=" + encodeURIComponent(JSON.stringify({ ...request, format }));
}
