// The page's pure helpers, run in Node without a browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    chatTitle,
    cloudState,
    dayRangeBounds,
    emptyAdvice,
    importText,
    isGroupChat,
    linkPieces,
    preparationNeed,
    queryFromParams,
    queryProblem,
    queryToParams,
    decodeStoredText,
    guidOfUrl,
    highlightPieces,
    logLines,
    itemChatPath,
    openChatPath,
    searchRequest,
} from "../../web/text.js";

test("stored bodies are decoded to text, never to markup", () => {
    const cases = [
        ["&lt;img src=x onerror=alert(1)&gt;", "<img src=x onerror=alert(1)>"],
        ["Q&amp;A &quot;x&quot; &apos;y&apos;", "Q&A \"x\" 'y'"],
        ["&amp;lt;", "&lt;"],
        ["&#233;t&#xE9; &#x1F600;", "été 😀"],
        // Not entities: left as they are.
        ["AT&T &nbsp; &copy; & ;", "AT&T &nbsp; &copy; & ;"],
        // Code points that are no characters become the replacement character.
        ["&#0; &#xD800; &#x110000;", "\ufffd \ufffd \ufffd"],
        ["", ""],
    ];
    for (const [stored, shown] of cases) assert.equal(decodeStoredText(stored), shown, stored);
    assert.equal(decodeStoredText(undefined), "");
});

test("highlighting marks the words a query finds, whatever their accents and case", () => {
    const marked = (text, search) =>
        highlightPieces(text, search)
            .map((p) => (p.match ? `[${p.text}]` : p.text))
            .join("");
    const cases = [
        // A term matches words that start with it, never the inside of a word.
        ["The theme of the day", "the", "[The] [theme] of [the] day"],
        ["meeting, unmeet", "meet", "[meeting], unmeet"],
        ["Über alles, uber", "uber", "[Über] alles, [uber]"],
        ["Die Straße", "strasse", "Die [Straße]"],
        ["Café au lait", "CAFE", "[Café] au lait"],
        // Every term and the words of a phrase; what is left out, OR and filters mark nothing.
        ["coffee on friday", "friday coffee", "[coffee] on [friday]"],
        ["coffee with tea", '"coffee with" -tea', "[coffee] [with] tea"],
        ["tea or coffee", "tea OR coffee", "[tea] or [coffee]"],
        ["from bo in project", "from:bo in:project after:2024-01-01 before:2024-02-01", "from bo in project"],
        // Scripts without spaces match inside a run.
        ["東京タワーへ", "タワー", "東京[タワー]へ"],
        ["nothing here", "zzz", "nothing here"],
        ["no search", "", "no search"],
    ];
    for (const [text, search, expected] of cases) assert.equal(marked(text, search), expected, search);
});

test("a range of local days becomes exclusive bounds in Unix seconds", () => {
    const saved = process.env.TZ;
    try {
        process.env.TZ = "Asia/Tokyo";
        assert.deepEqual(dayRangeBounds("2019-05-10", "2019-05-11"), {
            afterDate: Date.UTC(2019, 4, 9, 15) / 1000 - 1,
            beforeDate: Date.UTC(2019, 4, 11, 15) / 1000,
        });
        // A day of 23 hours: the clocks go forward on the last Sunday of March.
        process.env.TZ = "Europe/Berlin";
        assert.deepEqual(dayRangeBounds("2024-03-31", "2024-03-31"), {
            afterDate: Date.UTC(2024, 2, 30, 23) / 1000 - 1,
            beforeDate: Date.UTC(2024, 2, 31, 22) / 1000,
        });
        assert.deepEqual(dayRangeBounds("", "2024-01-31"), { beforeDate: Date.UTC(2024, 1, 1, -1) / 1000 });
        assert.deepEqual(dayRangeBounds("2024-01-31", ""), { afterDate: Date.UTC(2024, 0, 30, 23) / 1000 - 1 });
        assert.deepEqual(dayRangeBounds("", ""), {});
        assert.deepEqual(dayRangeBounds("31/01/2024", "garbage"), {});
        // The first second of 1970 in UTC would give 0, which means "no bound".
        process.env.TZ = "UTC";
        assert.deepEqual(dayRangeBounds("1970-01-01", ""), { afterDate: 1 });
    } finally {
        if (saved === undefined) delete process.env.TZ;
        else process.env.TZ = saved;
    }
});

test("a page's search request", () => {
    assert.deepEqual(searchRequest({ text: "", people: "", fromDay: "", toDay: "", account: "" }, 0), {
        skip: 0,
        size: 20,
    });
    assert.deepEqual(
        searchRequest({ text: "fish & chips", people: '"Ann Lee",Bo', fromDay: "", toDay: "", account: "bob" }, 2),
        { skip: 40, size: 20, skypeId: "bob", query: "fish & chips", people: '"Ann Lee",Bo' },
    );
});

test("message ids become the GUIDs a delete names", () => {
    assert.equal(guidOfUrl("xc0faa0fe12b6"), "C0FAA0FE12B6");
    assert.equal(guidOfUrl("x00ffab"), "00FFAB");
    for (const bad of ["x", "xzz", "x12 34", "x12'--"]) assert.throws(() => guidOfUrl(bad), /Not a message id/);
});

test("the open-chat path keeps the chat name's one slash and encodes the rest", () => {
    assert.equal(openChatPath("#alice/$bob;b0b0"), "/skype/chat/open/%23alice/%24bob%3Bb0b0");
    assert.equal(openChatPath("#carol/$;9999"), "/skype/chat/open/%23carol/%24%3B9999");
    assert.equal(openChatPath("#a b?/$c%d"), "/skype/chat/open/%23a%20b%3F/%24c%25d");
});

test("log lines and chat titles", () => {
    assert.deepEqual(logLines("one<br />two <b><br />"), ["one", "two <b>"]);
    assert.deepEqual(logLines(""), []);
    assert.equal(chatTitle({ coAuthors: [{ name: "Bob" }, { name: "Carol" }, { name: "Bob" }] }), "Bob, Carol");
    assert.equal(chatTitle({ coAuthors: [], author: { name: "Dave" } }), "Dave");
    assert.equal(chatTitle({ title: "Eve" }), "Eve");
});

test("an item's chat is opened by its name, else by its one other participant's handle", () => {
    const bob = { name: "Bob", skypeHandle: "bob" };
    const alice = { name: "Alice", skypeHandle: "alice" };
    assert.equal(itemChatPath({ source: "#bob/$alice;1" }), "/skype/chat/open/%23bob/%24alice%3B1");
    assert.equal(itemChatPath({ tags: ["alice"], coAuthors: [alice, bob] }), "/skype/chat/new/bob");
    assert.equal(itemChatPath({ tags: ["alice"], coAuthors: [bob, { name: "Cy", skypeHandle: "cy" }] }), "");
    assert.equal(itemChatPath({ tags: ["alice"], coAuthors: [{ name: "Group chat", skypeHandle: "" }] }), "");
});

test("a group chat is named by its title, else by a few of its people", () => {
    const alice = { name: "Alice", skypeHandle: "alice" };
    const bob = { name: "Bob", skypeHandle: "bob" };
    const cy = { name: "Cy", skypeHandle: "cy" };
    const dee = { name: "Dee", skypeHandle: "dee" };
    const group = { tags: ["alice"], coAuthors: [alice, bob, cy, dee], chatTitle: "Book club", chatName: "#alice/$club;1" };
    assert.equal(isGroupChat(group), true);
    assert.equal(chatTitle(group), "Book club");
    assert.equal(chatTitle({ ...group, chatTitle: " " }), "Bob, Cy and 1 more");
    assert.equal(chatTitle({ ...group, chatTitle: "Alice Bob Cy Dee" }), "Bob, Cy and 1 more");
    assert.equal(chatTitle({ ...group, chatTitle: "Bob's party" }), "Bob's party");
    assert.equal(itemChatPath(group), "/skype/chat/open/%23alice/%24club%3B1");
    // One other person: a one-to-one chat, named by that person even with a conversation name.
    const pair = { tags: ["alice"], coAuthors: [alice, bob], chatTitle: "Bob", chatName: "#bob/$alice;2" };
    assert.equal(isGroupChat(pair), false);
    assert.equal(chatTitle(pair), "Bob");
    assert.equal(isGroupChat({ tags: ["alice"], coAuthors: [bob, bob] }), false);
});

test("only http and https addresses become links, without the sentence's punctuation", () => {
    const cases = [
        ["see https://a.test/x?y=1&z=2, ok", [{ text: "see " }, { text: "https://a.test/x?y=1&z=2", href: "https://a.test/x?y=1&z=2" }, { text: ", ok" }]],
        ["(http://b.test/w_(v))", [{ text: "(" }, { text: "http://b.test/w_(v)", href: "http://b.test/w_(v)" }, { text: ")" }]],
        ["HTTPS://C.TEST.", [{ text: "HTTPS://C.TEST", href: "https://c.test/" }, { text: "." }]],
        ["javascript:alert(1) data:text/html,x ftp://f.test/ file:///etc/passwd", [{ text: "javascript:alert(1) data:text/html,x ftp://f.test/ file:///etc/passwd" }]],
        ["xhttps://evil.test/", [{ text: "xhttps://evil.test/" }]],
        ["https:// nothing", [{ text: "https:// nothing" }]],
        ["", []],
    ];
    for (const [text, pieces] of cases) assert.deepEqual(linkPieces(text), pieces, text);
});

test("addresses on this computer stay text, however they are written", () => {
    const loopback = [
        "http://localhost:8028/skype/message/delete.jsonp?data=%7B%7D",
        "HTTP://LocalHost/bye",
        "http://localhost./bye",
        "http://app.LOCALHOST:9/x",
        "http://127.0.0.1:8028/nimbo/credentials.jsonp?data={}",
        "http://127.9.8.7/",
        "http://127.1:8028/",
        "http://2130706433:8028/",
        "http://0x7f000001/",
        "http://0x7f.0.0.1/",
        "http://[::1]:8028/bye",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[::ffff:127.0.0.1]:8028/",
        "http://user:secret@localhost:8028/bye",
        "https://me@127.0.0.1/",
        "http://%6c%6fcalhost/bye",
        "http://ｌｏｃａｌｈｏｓｔ:8028/bye",
        "http://0.0.0.0:8028/bye",
        "http://[::]:8028/bye",
    ];
    for (const url of loopback) {
        const text = `see ${url} now`;
        assert.deepEqual(linkPieces(text), [{ text }], url);
    }
    // Names that only look like this computer, and other sites, are links as before.
    for (const url of ["http://localhost.example/", "http://mylocalhost/", "http://128.0.0.1/", "http://[::2]/", "https://127.0.0.1.example/"])
        assert.equal(linkPieces(url)[0].href, new URL(url).href, url);
    // A loopback address does not swallow a link beside it.
    assert.deepEqual(linkPieces("http://localhost/a https://b.test/"), [
        { text: "http://localhost/a " },
        { text: "https://b.test/", href: "https://b.test/" },
    ]);
});

test("a search goes into the address and comes back out of it", () => {
    const query = { text: "Q&A lunch", people: "Ann", fromDay: "2020-01-02", toDay: "2020-02-03", account: "alice" };
    const params = queryToParams(query, 2);
    assert.equal(params.toString(), "q=Q%26A+lunch&people=Ann&from=2020-01-02&to=2020-02-03&account=alice&page=3");
    assert.deepEqual(queryFromParams(params), { query, page: 2 });
    assert.equal(queryToParams({ text: "", people: "", fromDay: "", toDay: "", account: "" }, 0).toString(), "");
    // Whatever a hand-written address holds, the form gets only what it can take.
    assert.deepEqual(queryFromParams(new URLSearchParams("q=x&from=yesterday&to=2020-13&page=-4&people=%20Bo%20")), {
        query: { text: "x", people: "Bo", fromDay: "", toDay: "", account: "" },
        page: 0,
    });
    assert.deepEqual(queryFromParams(new URLSearchParams("page=1.5")).page, 0);
});

test("dates in the wrong order are a problem of the form; the same day or one open end are not", () => {
    assert.match(queryProblem({ fromDay: "2021-05-10", toDay: "2021-05-01" }), /"From" date .* after the "To" date/);
    for (const q of [{ fromDay: "2021-05-01", toDay: "2021-05-01" }, { fromDay: "2021-05-10" }, { toDay: "2021-05-01" }, {}])
        assert.equal(queryProblem(q), "", JSON.stringify(q));
});

test("an empty result suggests changing what the search used", () => {
    assert.equal(emptyAdvice({ text: "two words" })[0], "Use fewer words, or a part of one word.");
    assert.match(emptyAdvice({ text: "word" })[0], /spelling/);
    assert.equal(emptyAdvice({ text: "w", people: "Bo", fromDay: "2020-01-01", account: "bob" }).length, 4);
    assert.match(emptyAdvice({}).join(" "), /refresh the cache/);
});

test("whether the account to search has its history copied", () => {
    const info = (prepared, available, current = "") => ({
        preparedSkypeNames: prepared,
        availableSkypeNames: available,
        skypeStatus: { currentHandle: current },
    });
    const cases = [
        [info([], ["alice"], "alice"), "", "prepare"],
        [info(["alice"], ["alice"], "alice"), "", "ready"],
        [info([], ["alice"]), "", "prepare"],
        [info(["alice"], ["alice", "bob"], "bob"), "", "prepare"],
        [info(["alice"], ["alice", "bob"], "bob"), "alice", "ready"],
        [info(["alice"], ["alice", "bob"]), "", "ready"],
        [info([], []), "", "no-accounts"],
        [{ availableSkypeNames: ["alice"] }, "", "unknown"],
    ];
    for (const [i, account, need] of cases) assert.equal(preparationNeed(i, account), need, JSON.stringify([i, account]));
});

test("the cloud's state and the import's progress in words", () => {
    assert.equal(cloudState({ credentials: null }).state, "off");
    assert.equal(cloudState({}), null);
    const creds = { credentials: { email: "a@b" }, syncing: true };
    assert.deepEqual(cloudState({ ...creds, nimboConnection: true, cloudProblem: "" }), {
        state: "ok",
        text: "Backup is connected",
        detail: "",
    });
    assert.match(cloudState({ ...creds, nimboConnection: false, nimboConnectFailCount: 3 }).detail, /failed 3 times/);
    assert.match(cloudState({ ...creds, nimboConnection: false, cloudProblem: "computerNotApproved" }).detail, /not yet allowed/);
    assert.match(cloudState({ ...creds, nimboConnection: true, cloudProblem: "transmissionFailed" }).detail, /could not be sent/);
    assert.equal(cloudState({ ...creds, syncing: false }).state, "paused");
    assert.equal(importText({ historyImport: { sent: 1200, total: 20000 } }), "History sent to the backup: 1,200 of 20,000 messages.");
    assert.equal(importText({ historyImport: { sent: 5, total: 5 } }), "All 5 messages are in the backup.");
    assert.equal(importText({ historyImport: { sent: 0, total: 0 } }), "");
    assert.equal(importText({}), "");
});

test("a view goes into the address beside its query and comes back out of it", async () => {
    const { viewFromParams, viewToParams } = await import("../../web/text.js");
    const cases = [
        [{ view: "message", url: "x0A1B" }, "q=lunch&view=message&msg=x0A1B"],
        [{ view: "chat", chat: "#zoe/$alice;2020" }, "q=lunch&view=chat&chat=%23zoe%2F%24alice%3B2020"],
        [{ view: "chats", filter: "O'Brien", page: 2 }, "q=lunch&view=chats&filter=O%27Brien&cpage=3"],
        [{ view: "chats", filter: "", page: 0 }, "q=lunch&view=chats"],
    ];
    for (const [view, address] of cases) {
        const params = viewToParams(view, new URLSearchParams("q=lunch"));
        assert.equal(params.toString(), address);
        assert.deepEqual(viewFromParams(new URLSearchParams(address)), view);
    }
    // Anything unreadable is the results.
    for (const address of ["", "view=message", "view=chat&chat=", "view=other&msg=x1"])
        assert.deepEqual(viewFromParams(new URLSearchParams(address)), { view: "search" }, address);
    assert.equal(viewFromParams(new URLSearchParams("view=chats&cpage=-4")).page, 0);
});

test("the timeline's period follows the span of the dates, and a bar's period becomes whole days", async () => {
    const { bucketDays, finerUnit, timelineUnit } = await import("../../web/timeline.js");
    const units = [
        ["2024-03-01", "2024-03-31", "day"],
        ["2024-03-01", "2024-05-01", "day"],
        ["2024-03-01", "2024-06-01", "month"],
        ["2021-01-01", "2023-12-31", "month"],
        ["2015-01-01", "2024-12-31", "year"],
        ["", "2024-12-31", "year"],
        ["2024-12-31", "2024-01-01", "year"],
    ];
    for (const [from, to, unit] of units) assert.equal(timelineUnit(from, to), unit, `${from}..${to}`);
    const at = (y, m, d) => new Date(y, m - 1, d).getTime();
    // One year's bucket: months; two months' buckets: days; three months' or half a year's: stay;
    // ten years: stay.
    assert.equal(finerUnit([{ from: at(2018, 1, 1), to: at(2019, 1, 1), count: 8 }], "year"), "month");
    assert.equal(
        finerUnit([{ from: at(2018, 1, 1), to: at(2018, 2, 1) }, { from: at(2018, 2, 1), to: at(2018, 3, 1) }], "month"),
        "day",
    );
    assert.equal(
        finerUnit([{ from: at(2018, 1, 1), to: at(2018, 2, 1) }, { from: at(2018, 3, 1), to: at(2018, 4, 1) }], "month"),
        null,
    );
    assert.equal(finerUnit([{ from: at(2018, 1, 1), to: at(2018, 7, 1) }], "month"), null);
    assert.equal(finerUnit([{ from: at(2010, 1, 1), to: at(2020, 1, 1) }], "year"), null);
    assert.equal(finerUnit([], "year"), null);
    // A period ends where the next one starts, or at its own last moment.
    assert.deepEqual(bucketDays({ from: at(2018, 2, 1), to: at(2018, 3, 1) }), { fromDay: "2018-02-01", toDay: "2018-02-28" });
    assert.deepEqual(bucketDays({ from: at(2018, 2, 1), to: at(2018, 3, 1) - 1 }), { fromDay: "2018-02-01", toDay: "2018-02-28" });
    assert.deepEqual(bucketDays({ from: at(2020, 1, 1), to: at(2021, 1, 1) }), { fromDay: "2020-01-01", toDay: "2020-12-31" });
    assert.deepEqual(bucketDays({ from: at(2020, 5, 9), to: at(2020, 5, 10) }), { fromDay: "2020-05-09", toDay: "2020-05-09" });
});

test("an export asks for every match of the search, not a page", async () => {
    const { exportRequest } = await import("../../web/text.js");
    const { exportAddress } = await import("../../web/api.js");
    const request = exportRequest({ text: "a&b", people: "Zoë", fromDay: "", toDay: "", account: "alice" }, 3);
    assert.deepEqual(request, { skypeId: "alice", query: "a&b", people: "Zoë" });
    const address = exportAddress(request, "csv");
    assert.match(address, /^\/skype\/message\/export\?data=/);
    assert.deepEqual(JSON.parse(decodeURIComponent(address.split("data=")[1])), { ...request, format: "csv" });
});

test("a chat's people are named without the account itself, unless it is alone", async () => {
    const { participantNames } = await import("../../web/text.js");
    const cases = [
        [["alice", "zoe", "bo"], "alice", ["zoe", "bo"]],
        [[{ name: "Zoë Quill", skypeHandle: "zoe" }, { skypeHandle: "alice" }], "alice", ["Zoë Quill"]],
        [["alice"], "alice", ["alice"]],
        [["zoe", "", null], "", ["zoe"]],
        [undefined, "alice", []],
    ];
    for (const [participants, self, names] of cases) assert.deepEqual(participantNames(participants, self), names);
});
