// Builds the page's DOM from the agent's answers. Text from messages, names and chat titles is
// only ever set as text (textContent, text nodes): nothing from the agent is parsed as HTML.
import { chatTitle, decodeStoredText, highlightPieces, itemChatPath, logLines } from "./text.js";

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

    li.querySelector(".chat").textContent = chatTitle(item);
    appendHighlighted(li.querySelector(".body"), decodeStoredText(item.content), searchText);

    const box = li.querySelector(".chosen");
    box.checked = chosen;
    box.value = item.url;
    li.classList.toggle("is-chosen", chosen);

    const open = li.querySelector(".open-chat");
    // Without a chat name or a partner's handle there is nothing the client could open.
    const path = itemChatPath(item);
    if (path) open.dataset.path = path;
    else open.hidden = true;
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
