// Pure helpers of the search page: no DOM, so Node can test them as they are.

// Message bodies are stored XML-escaped; a search text is written the same way so that "&"
// finds a stored "&amp;". "%" and "_" stay wildcards of the agent's search.
export function storedFormOfSearchText(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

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

// A regular expression finding what the search text matched, in the displayed text: "%" is any
// run of characters, "_" any one character, letters compared without regard to case.
export function searchPattern(text) {
    const pieces = [];
    for (const ch of text) {
        if (ch === "%") pieces.push("[\\s\\S]*?");
        else if (ch === "_") pieces.push("[\\s\\S]");
        else pieces.push(ch.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
    }
    // Wildcards at the ends add nothing to what is shown.
    while (pieces.length && pieces[0] === "[\\s\\S]*?") pieces.shift();
    while (pieces.length && pieces[pieces.length - 1] === "[\\s\\S]*?") pieces.pop();
    if (!pieces.length) return null;
    return new RegExp(pieces.join(""), "giu");
}

// Splits text into [{text, match}] pieces, match true where the search text occurs.
export function highlightPieces(text, searchText) {
    const pattern = searchText ? searchPattern(searchText) : null;
    if (!pattern) return text ? [{ text, match: false }] : [];
    const pieces = [];
    let last = 0;
    for (const m of text.matchAll(pattern)) {
        if (!m[0].length) continue;
        if (m.index > last) pieces.push({ text: text.slice(last, m.index), match: false });
        pieces.push({ text: m[0], match: true });
        last = m.index + m[0].length;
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
    if (query.text) request.text = storedFormOfSearchText(query.text);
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

// The path that opens an item's chat: by its chat name when the item names it, else the chat
// with the one other participant the item knows by handle (a one-to-one chat with a contact);
// "" when neither is known.
export function itemChatPath(item) {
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

// The people of a chat as a title: its co-authors' names, else the author's.
export function chatTitle(item) {
    const names = (item.coAuthors || []).map((a) => a && a.name).filter(Boolean);
    if (names.length) return [...new Set(names)].join(", ");
    return (item.author && item.author.name) || item.title || "";
}
