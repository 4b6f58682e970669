// The chats view: the account's conversations, the most recently active first, filtered by
// title or participant, a page at a time; choosing one opens it.
import { agent } from "./api.js";
import { shownAccount } from "./pageState.js";
import { participantNames } from "./text.js";

export const CHATS_PAGE = 20;

const $ = (id) => document.getElementById(id);
const dayFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });

export function createChats({ ask, errorText, onOpen, onNavigate }) {
    const ui = {
        section: $("chats"),
        title: $("chats-title"),
        form: $("chats-form"),
        filter: $("chats-filter"),
        count: $("chats-count"),
        items: $("chats-items"),
        pager: $("chats-pager"),
        prev: $("chats-prev"),
        next: $("chats-next"),
        pageInfo: $("chats-page-info"),
    };
    let shown = { account: "", filter: "", page: 0, count: 0 };
    let seq = 0;

    function renderChat(chat) {
        const people = participantNames(chat.participants, shownAccount(shown.account)).join(", ");
        const li = document.createElement("li");
        li.className = "chat-row";
        const button = document.createElement("button");
        button.type = "button";
        button.className = "open-conversation";
        button.dataset.name = chat.name;
        const title = document.createElement("span");
        title.className = "chat-title";
        title.textContent = chat.title || people || chat.name;
        const peopleLine = document.createElement("span");
        peopleLine.className = "chat-people";
        peopleLine.textContent = people;
        const facts = document.createElement("span");
        facts.className = "chat-facts";
        const n = Number(chat.messages) || 0;
        const last = Number(chat.lastTimeStamp);
        facts.textContent =
            (n === 1 ? "1 message" : `${n.toLocaleString()} messages`) +
            (Number.isFinite(last) && last > 0 ? ` · last ${dayFormat.format(new Date(last))}` : "");
        button.append(title, peopleLine, facts);
        button.addEventListener("click", () => onOpen({ name: chat.name, title: title.textContent }));
        li.append(button);
        return li;
    }

    async function show({ account = "", filter = "", page = 0, focus = true } = {}) {
        const mine = ++seq;
        shown = { account, filter, page, count: shown.count };
        ui.filter.value = filter;
        ui.section.setAttribute("aria-busy", "true");
        ui.section.dataset.state = "loading";
        ui.count.textContent = "Loading the chats…";
        const request = { text: filter, skip: page * CHATS_PAGE, size: CHATS_PAGE };
        if (account) request.skypeId = account;
        let answer;
        try {
            answer = await ask(() => agent.chats(request));
        } catch (error) {
            if (mine !== seq) return;
            ui.section.removeAttribute("aria-busy");
            ui.items.replaceChildren();
            ui.pager.hidden = true;
            ui.section.dataset.state = "error";
            ui.count.textContent = errorText(error, "list the chats");
            return;
        }
        if (mine !== seq) return;
        const list = answer.items;
        const items = Array.isArray(list) ? list : [];
        const count = Number(answer.count) || 0;
        shown.count = count;
        ui.items.replaceChildren(...items.map(renderChat));
        ui.count.textContent = count
            ? `${count === 1 ? "1 chat" : `${count.toLocaleString()} chats`}${filter ? ` match “${filter}”` : ""}`
            : filter
              ? `No chat matches “${filter}”.`
              : "No chats yet.";
        const pages = Math.max(1, Math.ceil(count / CHATS_PAGE));
        ui.pager.hidden = pages <= 1;
        ui.prev.disabled = page === 0;
        ui.next.disabled = page + 1 >= pages;
        ui.pageInfo.textContent = `Page ${page + 1} of ${pages}`;
        ui.section.removeAttribute("aria-busy");
        ui.section.dataset.state = "done";
        if (focus) ui.title.focus({ preventScroll: false });
    }

    ui.form.addEventListener("submit", (event) => {
        event.preventDefault();
        onNavigate({ filter: ui.filter.value.trim(), page: 0 });
    });
    ui.prev.addEventListener("click", () => onNavigate({ filter: shown.filter, page: Math.max(0, shown.page - 1) }));
    ui.next.addEventListener("click", () => onNavigate({ filter: shown.filter, page: shown.page + 1 }));

    return {
        section: ui.section,
        show,
        // The row of a chat, to give the focus back to on return.
        rowOf: (name) => [...ui.items.querySelectorAll(".open-conversation")].find((b) => b.dataset.name === name),
        shown: () => shown,
    };
}
