// Builds the page's DOM from the agent's answers. Text from messages, names and chat titles is
// only ever set as text (textContent, text nodes): nothing from the agent is parsed as HTML.
import {
    chatTitle,
    decodeStoredText,
    highlightPieces,
    isGroupChat,
    itemChatPath,
    linkPieces,
    logLines,
    snippet,
} from "./text.js";

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

function appendHighlighted(parent, text, searchText) {
    for (const piece of highlightPieces(text, searchText)) {
        if (piece.match) {
            const mark = document.createElement("mark");
            mark.textContent = piece.text;
            parent.append(mark);
        } else {
            parent.append(document.createTextNode(piece.text));
        }
    }
}

// A message body: web addresses (http and https only) become links that open apart from this
// page and tell the site nothing about it; the searched words are marked inside and outside them.
function appendBody(parent, text, searchText) {
    for (const piece of linkPieces(text)) {
        if (!piece.href) {
            appendHighlighted(parent, piece.text, searchText);
            continue;
        }
        const link = document.createElement("a");
        link.href = piece.href;
        link.rel = "noopener noreferrer";
        link.target = "_blank";
        appendHighlighted(link, piece.text, searchText);
        parent.append(link);
    }
}

// One result as a list item (names are stored as plain text, bodies XML-escaped); `chosen` tells whether its checkbox starts ticked.
export function renderItem(template, item, searchText, chosen) {
    const li = template.content.firstElementChild.cloneNode(true);
    li.dataset.url = item.url;
    const author = (item.author && item.author.name) || item.title || "";
    li.querySelector(".author").textContent = author;

    const when = li.querySelector(".when");
    const ms = Number(item.datePublishedTimeStamp);
    if (Number.isFinite(ms) && ms > 0) {
        const date = new Date(ms);
        when.dateTime = date.toISOString();
        when.textContent = timeFormat.format(date);
    }

    const chat = li.querySelector(".chat");
    chat.textContent = chatTitle(item);
    if (isGroupChat(item)) chat.dataset.group = "yes";
    const body = decodeStoredText(item.content);
    appendBody(li.querySelector(".body"), body, searchText);

    // The row's buttons name the message they act on, for those who hear them out of the row.
    const about = `the message from ${author || "someone"}${when.textContent ? `, ${when.textContent}` : ""}: ${snippet(body)}`;
    const box = li.querySelector(".chosen");
    box.checked = chosen;
    box.value = item.url;
    li.querySelector(".choose .sr-only").textContent = `Choose ${about}`;
    li.classList.toggle("is-chosen", chosen);

    const open = li.querySelector(".open-chat");
    // Without a chat name or a partner's handle there is nothing the client could open.
    const path = itemChatPath(item);
    if (path) {
        open.dataset.path = path;
        open.setAttribute("aria-label", `Open chat of ${about}`);
    } else {
        open.hidden = true;
    }
    return li;
}

export function renderItems(list, template, items, searchText, isChosen) {
    const fragment = document.createDocumentFragment();
    for (const item of items) fragment.append(renderItem(template, item, searchText, isChosen(item.url)));
    list.replaceChildren(fragment);
}

export function renderLog(list, text) {
    const fragment = document.createDocumentFragment();
    for (const line of logLines(text)) {
        const li = document.createElement("li");
        li.textContent = line;
        fragment.append(li);
    }
    list.replaceChildren(fragment);
}

// One message of a conversation: author, exact time and text; the found one is marked as such,
// with the searched words marked inside it.
export function renderMessage(item, { hit = false, searchText = "" } = {}) {
    const li = document.createElement("li");
    li.className = "message";
    li.dataset.url = item.url;
    li.dataset.time = String(Number(item.datePublishedTimeStamp) || 0);
    const meta = document.createElement("p");
    meta.className = "meta";
    const author = document.createElement("span");
    author.className = "author";
    author.textContent = (item.author && item.author.name) || item.title || "";
    const when = document.createElement("time");
    when.className = "when";
    const ms = Number(item.datePublishedTimeStamp);
    if (Number.isFinite(ms) && ms > 0) {
        const date = new Date(ms);
        when.dateTime = date.toISOString();
        when.textContent = timeFormat.format(date);
    }
    meta.append(author, " ", when);
    if (hit) {
        li.classList.add("hit");
        li.setAttribute("aria-current", "true");
        li.tabIndex = -1;
        const badge = document.createElement("span");
        badge.className = "badge";
        badge.textContent = "Found";
        meta.prepend(badge, " ");
    }
    const body = document.createElement("p");
    body.className = "body";
    appendBody(body, decodeStoredText(item.content), hit ? searchText : "");
    li.append(meta, body);
    return li;
}
