// Pure helpers of the search page: no DOM, so Node can test them as they are.

const namedEntities = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

function codePointText(code) {
    if (!Number.isInteger(code) || code < 1 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return "\ufffd";
    return String.fromCodePoint(code);
}

// The text of a stored body: entities decoded, nothing parsed as markup. An ampersand that does
// not start a known entity stays as it is.
export function decodeStoredText(stored) {
    return String(stored ?? "").replace(
        /&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|(amp|lt|gt|quot|apos));/g,
        (whole, hex, dec, name) => {
            if (name) return namedEntities[name];
            return codePointText(hex !== undefined ? parseInt(hex, 16) : parseInt(dec, 10));
        },
    );
}

// The words a query looks for in the text, as the page marks them: its terms and the words of
// its phrases, without what it leaves out (-word), the OR between terms and the from:, in:,
// after: and before: filters.
export function queryWords(query) {
    const words = [];
    const tokens = String(query || "").match(/-?"[^"]*"?|\S+/g) || [];
    for (const token of tokens) {
        if (token.startsWith("-") || token === "OR") continue;
        if (/^(from|in|after|before):/i.test(token)) continue;
        for (const word of token.replace(/"/g, " ").split(/[^\p{L}\p{N}\p{M}]+/u))
            if (word) words.push(fold(word));
    }
    return [...new Set(words)];
}

// Letters as the query language compares them: case folded, accents left out ("Über" → "uber",
// "Straße" → "strasse").
function fold(text) {
    return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase().replace(/ß/g, "ss");
}

const WORD_CHAR = /[\p{L}\p{N}]/u;
// Scripts written without spaces: a term may start inside a run of them.
const NO_SPACE_SCRIPT = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}]/u;

// Splits text into [{text, match}] pieces, match true where a word of the query starts with one
// of its terms (accents and case as the text has them).
export function highlightPieces(text, searchText) {
    const terms = searchText ? queryWords(searchText) : [];
    if (!terms.length) return text ? [{ text, match: false }] : [];
    // The folded text, and for each of its characters the original one it came from.
    const chars = [...text];
    let folded = "";
    const origin = [];
    let offset = 0;
    for (const ch of chars) {
        const f = fold(ch);
        for (let i = 0; i < f.length; i++) origin.push(offset);
        folded += f;
        offset += ch.length;
    }
    origin.push(text.length);
    const marks = [];  // [start, end) in text
    for (let i = 0; i < folded.length; ) {
        const ch = folded[i];
        const startsWord =
            WORD_CHAR.test(ch) &&
            (i === 0 || !WORD_CHAR.test(folded[i - 1]) || NO_SPACE_SCRIPT.test(ch));
        let matched = 0;
        if (startsWord)
            for (const term of terms)
                if (term.length > matched && folded.startsWith(term, i)) matched = term.length;
        if (!matched) {
            i++;
            continue;
        }
        // The rest of the word is part of what matched ("meet" marks "meeting").
        let end = i + matched;
        if (!NO_SPACE_SCRIPT.test(ch)) while (end < folded.length && WORD_CHAR.test(folded[end])) end++;
        marks.push([origin[i], origin[end]]);
        i = end;
    }
    const pieces = [];
    let last = 0;
    for (const [start, end] of marks) {
        if (start > last) pieces.push({ text: text.slice(last, start), match: false });
        if (end > start) pieces.push({ text: text.slice(start, end), match: true });
        last = Math.max(last, end);
    }
    if (last < text.length) pieces.push({ text: text.slice(last), match: false });
    return pieces;
}

// Unix seconds of the start of a local calendar day given as "yyyy-mm-dd" (the value of an
// <input type="date">), or null for an empty or unreadable value.
function localDayStart(day, addDays = 0) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || "");
    if (!m) return null;
    const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + addDays, 0, 0, 0, 0);
    return Math.floor(date.getTime() / 1000);
}

// The search's time bounds for a range of whole local days, both ends included. The agent's bounds
// are exclusive and 0 means "no bound": the lower one is a second before the first day starts.
export function dayRangeBounds(fromDay, toDay) {
    const bounds = {};
    const start = localDayStart(fromDay);
    if (start !== null) bounds.afterDate = Math.max(1, start - 1);
    const end = localDayStart(toDay, 1);
    if (end !== null) bounds.beforeDate = end;
    return bounds;
}

export const PAGE_SIZE = 20;

export function pageCount(count) {
    return Math.max(1, Math.ceil(count / PAGE_SIZE));
}

// The search request for one page of a query.
export function searchRequest(query, page) {
    const request = { skip: page * PAGE_SIZE, size: PAGE_SIZE };
    if (query.account) request.skypeId = query.account;
    if (query.text && query.text.trim()) request.query = query.text;
    if (query.people) request.people = query.people;
    Object.assign(request, dayRangeBounds(query.fromDay, query.toDay));
    return request;
}

// The message GUID the delete request names: the url's hexadecimal digits, upper case.
export function guidOfUrl(url) {
    const hex = String(url).replace(/^x/i, "");
    if (!/^[0-9a-fA-F]+$/.test(hex)) throw new Error("Not a message id: " + url);
    return hex.toUpperCase();
}

// The path that opens a chat in the client. A chat name carries one "/", which stays a path
// separator; everything else is percent-encoded.
export function openChatPath(chatName) {
    const slash = chatName.indexOf("/");
    const encoded =
        slash < 0
            ? encodeURIComponent(chatName)
            : encodeURIComponent(chatName.slice(0, slash)) + "/" +
              encodeURIComponent(chatName.slice(slash + 1));
    return "/skype/chat/open/" + encoded;
}

// The path that opens an item's chat: by its chat name when the item names it (a group chat
// just like a one-to-one one), else the chat
// with the one other participant the item knows by handle (a one-to-one chat with a contact);
// "" when neither is known.
export function itemChatPath(item) {
    if (item.chatName) return openChatPath(item.chatName);
    if (item.source) return openChatPath(item.source);
    const self = (item.tags || [])[0] || "";
    const others = (item.coAuthors || [])
        .map((a) => a.skypeHandle)
        .filter((h) => h && h !== self);
    return others.length === 1 ? "/skype/chat/new/" + encodeURIComponent(others[0]) : "";
}

// The lines of the activity log as "/log" sends them.
export function logLines(text) {
    const lines = String(text).split("<br />");
    if (lines[lines.length - 1] === "") lines.pop();
    return lines;
}

// "1 message", "20 messages".
export function countText(count) {
    return count === 1 ? "1 message" : `${count.toLocaleString()} messages`;
}

// The other people of an item's chat: its co-authors without the signed-in user.
function otherPeople(item) {
    const self = (item.tags || [])[0] || "";
    const seen = new Set();
    return (item.coAuthors || []).filter((a) => {
        if (!a || !a.name || (self && a.skypeHandle === self)) return false;
        const key = a.skypeHandle || a.name;
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
    });
}

// A chat with more than one other person.
export function isGroupChat(item) {
    return otherPeople(item).length > 1;
}

// How a result names its chat: a group chat by its name, a one-to-one chat by the other
// person, else the co-authors' names as the agent lists them, else the author's.
export function chatTitle(item) {
    if (isGroupChat(item)) {
        const names = [...new Set(otherPeople(item).map((a) => a.name))];
        // A chat without a topic is shown by the client under its members' names run together:
        // that is the list again, not a name.
        const title = String(item.chatTitle || "").trim();
        if (title && names.filter((n) => title.includes(n)).length < 2) return title;
        return names.length > 2 ? `${names.slice(0, 2).join(", ")} and ${names.length - 2} more` : names.join(", ");
    }
    const others = otherPeople(item);
    if (others.length === 1 && (item.tags || [])[0]) return others[0].name;
    const names = (item.coAuthors || []).map((a) => a && a.name).filter(Boolean);
    if (names.length) return [...new Set(names)].join(", ");
    return (item.author && item.author.name) || item.title || "";
}

// Whether a URL's host (as the URL parser writes it: lower case, IPv4 in dotted decimal, IPv6
// compressed in brackets) is this computer: localhost and its subdomains, 127.0.0.0/8 (also
// mapped into IPv6), ::1, and the unspecified addresses, which reach this computer too.
function isLoopbackHost(hostname) {
    const host = hostname.replace(/\.$/, "");
    return (
        host === "localhost" ||
        host.endsWith(".localhost") ||
        /^127\.\d+\.\d+\.\d+$/.test(host) ||
        /^\[::ffff:7f[0-9a-f]{2}:[0-9a-f]{1,4}\]$/.test(host) ||
        ["[::1]", "0.0.0.0", "[::]"].includes(host)
    );
}

// Web addresses in a text, as pieces [{text, href}] (href only on the links). Only http and
// https addresses become links; punctuation that ends a sentence stays outside the link. An
// address on this computer stays text: a click on it would ask the agent (or another program
// here) to act for whoever wrote the message.
export function linkPieces(text) {
    const pieces = [];
    const pattern = /\bhttps?:\/\/[^\s<>"]+/gi;
    let last = 0;
    for (const m of String(text).matchAll(pattern)) {
        let url = m[0];
        // A closing bracket belongs to the address only when the address opened one.
        for (;;) {
            const end = url[url.length - 1];
            if (/[.,;:!?'"»]/.test(end)) url = url.slice(0, -1);
            else if (end === ")" && (url.match(/\(/g) || []).length < (url.match(/\)/g) || []).length)
                url = url.slice(0, -1);
            else break;
        }
        let href = null;
        try {
            const parsed = new URL(url);
            if ((parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.hostname && !isLoopbackHost(parsed.hostname))
                href = parsed.href;
        } catch {
            href = null;
        }
        if (!href) continue;
        if (m.index > last) pieces.push({ text: text.slice(last, m.index) });
        pieces.push({ text: url, href });
        last = m.index + url.length;
    }
    if (last < text.length) pieces.push({ text: text.slice(last) });
    return pieces;
}

// A message shortened for a button's name.
export function snippet(text, max = 60) {
    const flat = String(text).replace(/\s+/g, " ").trim();
    return flat.length > max ? flat.slice(0, max - 1).trimEnd() + "…" : flat;
}

// ---- The search in the page's address -------------------------------------------------------

const URL_KEYS = { text: "q", people: "people", fromDay: "from", toDay: "to", account: "account" };

// The address parameters of a query and page: only what is set, page counted from 1.
export function queryToParams(query, page = 0) {
    const params = new URLSearchParams();
    for (const [field, key] of Object.entries(URL_KEYS)) if (query[field]) params.set(key, query[field]);
    if (page > 0) params.set("page", String(page + 1));
    return params;
}

// The query and page in an address's parameters; anything unreadable is left out.
export function queryFromParams(params) {
    const query = {};
    for (const [field, key] of Object.entries(URL_KEYS)) query[field] = params.get(key) || "";
    query.people = query.people.trim();
    for (const field of ["fromDay", "toDay"]) if (!/^\d{4}-\d{2}-\d{2}$/.test(query[field])) query[field] = "";
    const page = Number(params.get("page"));
    return { query, page: Number.isInteger(page) && page > 1 ? page - 1 : 0 };
}

export function sameQuery(a, b) {
    return Object.keys(URL_KEYS).every((field) => (a[field] || "") === (b[field] || ""));
}

// ---- Words for what the page shows ----------------------------------------------------------

// A "yyyy-mm-dd" day as the reader's locale writes it.
export function dayText(day) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || "");
    if (!m) return day || "";
    return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toLocaleDateString(undefined, { dateStyle: "medium" });
}

// The problem of a query that cannot find anything by its form alone, or "".
export function queryProblem(query) {
    if (query.fromDay && query.toDay && query.fromDay > query.toDay)
        return `The "From" date (${dayText(query.fromDay)}) is after the "To" date (${dayText(query.toDay)}), so no message can match. Change one of the dates.`;
    return "";
}

// What was searched, in words: "“lunch” from Ann between 1 May and 3 May".
export function searchedText(query) {
    const parts = [];
    parts.push(query.text ? `“${query.text}”` : "any words");
    if (query.people) parts.push(`in chats with “${query.people}”`);
    if (query.fromDay && query.toDay) parts.push(`from ${dayText(query.fromDay)} to ${dayText(query.toDay)}`);
    else if (query.fromDay) parts.push(`from ${dayText(query.fromDay)} on`);
    else if (query.toDay) parts.push(`up to ${dayText(query.toDay)}`);
    if (query.account) parts.push(`in the account ${query.account}`);
    return parts.join(" ");
}

// Suggestions for a search that found nothing, for the fields it used.
export function emptyAdvice(query) {
    const advice = [];
    if (query.text) {
        advice.push(/\s/.test(query.text.trim()) ? "Use fewer words, or a part of one word." : "Check the spelling, or use a shorter part of the word.");
    }
    if (query.people) advice.push("Remove the people, or use a part of a name.");
    if (query.fromDay || query.toDay) advice.push("Widen the dates, or clear them.");
    if (query.account) advice.push("Choose another account.");
    if (!advice.length) advice.push("The cache holds no messages yet: refresh the cache once the chat client has some.");
    return advice;
}

// The cloud backup's state in words: {state: "off"|"ok"|"problem"|"paused", text, detail}.
export function cloudState(info) {
    if (!info || !("credentials" in info)) return null;
    if (!info.credentials) return { state: "off", text: "Backup is not set up", detail: "Messages stay on this computer only." };
    if (info.syncing === false) return { state: "paused", text: "Backup is paused", detail: "The history import is switched off; new messages are still sent." };
    const problem = CLOUD_PROBLEMS[info.cloudProblem] || "";
    if (info.nimboConnection === true) {
        return { state: problem ? "problem" : "ok", text: "Backup is connected", detail: problem };
    }
    const tries = Number(info.nimboConnectFailCount) || 0;
    const detail =
        problem ||
        (tries > 0 ? `The sign-in to the backup failed${tries > 1 ? ` ${tries} times` : ""}. The agent tries again by itself.` : "Signing in to the backup…");
    return { state: tries > 0 || problem ? "problem" : "connecting", text: "Backup is not connected", detail };
}

const CLOUD_PROBLEMS = {
    signInFailed: "The sign-in to the backup failed: check the backup account's details. The agent tries again by itself.",
    computerNotApproved: "This computer is not yet allowed to use the backup account: allow it in the backup account's settings.",
    accountNotApproved: "This chat account is not set up for the backup: add it in the backup account's settings.",
    transmissionFailed: "Messages could not be sent to the backup. The agent tries again by itself.",
};

// The history import's progress in words, or "" when there is none to show.
export function importText(info) {
    const p = info && info.historyImport;
    if (!p || !(Number(p.total) > 0)) return "";
    const sent = Math.min(Number(p.sent) || 0, Number(p.total));
    if (sent >= p.total) return `All ${Number(p.total).toLocaleString()} messages are in the backup.`;
    return `History sent to the backup: ${sent.toLocaleString()} of ${Number(p.total).toLocaleString()} messages.`;
}

// Whether the account a search would use has a cache to search: "ready"; "prepare" (its
// history was never copied); "no-accounts" (no chat account on this computer); "unknown" (an
// agent that does not say).
export function preparationNeed(info, account) {
    if (!info || !Array.isArray(info.preparedSkypeNames)) return "unknown";
    const prepared = info.preparedSkypeNames.map(String);
    const available = Array.isArray(info.availableSkypeNames) ? info.availableSkypeNames.map(String) : [];
    const current =
        account || (info.skypeStatus && info.skypeStatus.currentHandle) || (available.length === 1 ? available[0] : "");
    if (current) return prepared.includes(current) ? "ready" : "prepare";
    if (prepared.length) return "ready";
    return available.length ? "prepare" : "no-accounts";
}

// The chat client's attachment status in words.
export function clientStatusText(attachStatus) {
    switch (attachStatus) {
        case "Success":
            return "Chat client attached";
        case "Pending Authorization":
            return "Waiting for the chat client to allow access";
        case "Refused":
            return "The chat client refused access: allow Plovik Chat Search in its settings";
        case "Not Available":
        case "Available":
        case "Unknown":
        case "":
        case undefined:
            return "Chat client not running";
        default:
            return "Chat client not attached";
    }
}

// ---- The view in the page's address ---------------------------------------------------------

// The view an address shows besides the results: a message in its conversation ("message", with
// its url), a whole chat ("chat", with its name), or the list of chats ("chats", with the filter
// and the page counted from 0); {view: "search"} for the results.
export function viewFromParams(params) {
    const view = params.get("view") || "";
    if (view === "message" && params.get("msg")) return { view, url: params.get("msg") };
    if (view === "chat" && params.get("chat")) return { view, chat: params.get("chat") };
    if (view === "chats") {
        const page = Number(params.get("cpage"));
        return { view, filter: params.get("filter") || "", page: Number.isInteger(page) && page > 1 ? page - 1 : 0 };
    }
    return { view: "search" };
}

// The parameters of a view, added to those of the query it was opened from.
export function viewToParams(view, params = new URLSearchParams()) {
    if (view.view === "message") {
        params.set("view", "message");
        params.set("msg", view.url);
    } else if (view.view === "chat") {
        params.set("view", "chat");
        params.set("chat", view.chat);
    } else if (view.view === "chats") {
        params.set("view", "chats");
        if (view.filter) params.set("filter", view.filter);
        if (view.page > 0) params.set("cpage", String(view.page + 1));
    }
    return params;
}

// The names of a chat's participants as the agent lists them (names or {name, skypeHandle}),
// without the account itself (`self`) when others are there.
export function participantNames(participants, self = "") {
    if (!Array.isArray(participants)) return [];
    const names = participants
        .map((p) => (p && typeof p === "object" ? p.name || p.displayName || p.skypeHandle || p.handle || "" : String(p ?? "")))
        .filter(Boolean);
    const others = names.filter((name) => name !== self);
    return others.length ? others : names;
}

// The search request an export of the query's matches sends: every match, no page.
export function exportRequest(query) {
    const request = searchRequest(query, 0);
    delete request.skip;
    delete request.size;
    return request;
}
