// The timeline above the results: how many matches fell in each year, month or day, as bars the
// page draws itself. Choosing a bar narrows the search's dates to its period.

const DAY_MS = 24 * 60 * 60 * 1000;

// The finest period whose bars still fit a span of time: days up to two months, months up to
// three years, years beyond.
export function unitForSpan(fromMs, toMs) {
    const days = (toMs - fromMs) / DAY_MS;
    if (days <= 62) return "day";
    if (days <= 3 * 366) return "month";
    return "year";
}

function dayStart(day) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day || "");
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() : null;
}

// The period to ask for first: from the span of the dates when both are given; else years, which
// the answer's own span may then refine (see finerUnit).
export function timelineUnit(fromDay, toDay) {
    const from = dayStart(fromDay);
    const to = dayStart(toDay);
    if (from === null || to === null || to < from) return "year";
    return unitForSpan(from, to + DAY_MS);
}

const ORDER = ["year", "month", "day"];

// A finer period than `unit` when the buckets it gave span little time, else null.
export function finerUnit(buckets, unit) {
    if (!Array.isArray(buckets) || !buckets.length) return null;
    const wanted = unitForSpan(Number(buckets[0].from), Number(buckets[buckets.length - 1].to));
    return ORDER.indexOf(wanted) > ORDER.indexOf(unit) ? wanted : null;
}

function localDay(ms) {
    const d = new Date(ms);
    const pad = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The whole local days a bucket covers, as the date fields hold them. Its end is the start of the
// next period (or its last moment): the day before that instant is the last one.
export function bucketDays(bucket) {
    return { fromDay: localDay(Number(bucket.from)), toDay: localDay(Number(bucket.to) - 1) };
}

const LABELS = {
    year: new Intl.DateTimeFormat(undefined, { year: "numeric" }),
    month: new Intl.DateTimeFormat(undefined, { year: "numeric", month: "long" }),
    day: new Intl.DateTimeFormat(undefined, { dateStyle: "long" }),
};

export function bucketLabel(bucket, unit) {
    return (LABELS[unit] || LABELS.day).format(new Date(Number(bucket.from)));
}

const UNIT_WORDS = { year: "year", month: "month", day: "day" };

// The bars: one button a period, its height the share of the busiest period. One of them is in
// the tab order; the arrow keys, Home and End move between them.
export function renderTimeline(parts, buckets, unit, onChoose) {
    const { figure, bars, caption, first, last } = parts;
    if (!Array.isArray(buckets) || !buckets.length) {
        figure.hidden = true;
        bars.replaceChildren();
        return;
    }
    const most = Math.max(1, ...buckets.map((b) => Number(b.count) || 0));
    caption.textContent = `Matches by ${UNIT_WORDS[unit] || unit}: choose a bar to search only that ${UNIT_WORDS[unit] || "period"}.`;
    const buttons = buckets.map((bucket, i) => {
        const count = Number(bucket.count) || 0;
        const button = document.createElement("button");
        button.type = "button";
        button.className = "bar";
        button.tabIndex = i === buckets.length - 1 ? 0 : -1;
        const label = bucketLabel(bucket, unit);
        button.setAttribute("aria-label", `${label}: ${count === 1 ? "1 message" : `${count.toLocaleString()} messages`}`);
        button.title = button.getAttribute("aria-label");
        button.dataset.count = String(count);
        const fill = document.createElement("span");
        fill.className = "fill";
        fill.style.height = count ? `${Math.max(4, (100 * count) / most)}%` : "0";
        button.append(fill);
        button.addEventListener("click", () => onChoose(bucketDays(bucket), bucket));
        return button;
    });
    bars.replaceChildren(...buttons);
    first.textContent = bucketLabel(buckets[0], unit);
    last.textContent = buckets.length > 1 ? bucketLabel(buckets[buckets.length - 1], unit) : "";
    figure.hidden = false;
}

// Arrow keys between the bars (roving focus); the page's own arrow keys (pages) do not see them.
export function timelineKeys(bars) {
    bars.addEventListener("keydown", (event) => {
        const buttons = [...bars.querySelectorAll(".bar")];
        const at = buttons.indexOf(document.activeElement);
        if (at < 0) return;
        const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: buttons.length - 1 }[event.key];
        if (to === undefined) return;
        event.preventDefault();
        event.stopPropagation();
        const next = buttons[Math.max(0, Math.min(buttons.length - 1, to))];
        for (const b of buttons) b.tabIndex = b === next ? 0 : -1;
        next.focus();
    });
}
