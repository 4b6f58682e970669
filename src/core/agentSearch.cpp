// The message search over the agent's cached copy of an account's history, and its timeline.
#include "agentCore.h"
#include "mavSkypeController.h"
#include "ovContentItemCollection.h"
#include "searchTimeline.h"
#include "sqliteDb.h"

// The handle as last known to the controller; it is empty when there is no controller.
std::string TAgentCore::KnownSkypeHandle() {
    return SkypeController ? SkypeController->KnownSkypeHandle() : std::string();
}

// Streams the page given by search.skip and search.size as items, then passes the count returned
// by SearchMessageRows to finish. When buckets are given, they are appended under "timeline" as
// objects with from, to and count.
void TAgentCore::WriteSearchAnswer(const TSearch& search, const TTextSink& sink,
                                   const std::vector<TTimelineBucket>* timeline) {
    TMavSkypeController* controller = SkypeController.get();
    if (!controller)
        throw std::runtime_error("No Skype controller");
    TSearchAnswerStream answer(sink);
    const int64_t count = controller->SearchMessageRows(
        search.skypeId, search.text, search.people, search.afterDate, search.beforeDate,
        search.skip, search.size, answer.items(controller), search.query);
    // A null timeline leaves the "timeline" key out of the answer.
    if (!timeline) {
        answer.finish(count);
        return;
    }
    answer.finish(count, [timeline](TJsonWriter& w) {
        w.key("timeline").beginArray();
        for (const TTimelineBucket& b : *timeline) {
            w.beginObject();
            w.key("from").integer(b.from);
            w.key("to").integer(b.to);
            w.key("count").integer(b.count);
            w.endObject();
        }
        w.endArray();
    });
}

std::vector<ISearchService::TTimelineBucket> TAgentCore::SearchTimeline(const TSearch& search,
                                                                        TTimelineUnit unit) {
    TMavSkypeController* controller = SkypeController.get();
    if (!controller)
        throw std::runtime_error("No Skype controller");
    // Counting takes two paths. First a one-row page with a consumer that ignores it asks the
    // index for the time of every match. Only when no times come back does a second query read
    // every match.
    TTimelineCounter counter(unit);
    // The index names the time of every match; a page of one row is read beside them.
    std::optional<std::vector<int64_t>> times;
    controller->SearchMessageRows(search.skypeId, search.text, search.people, search.afterDate,
                                  search.beforeDate, 0, 1,
                                  [](TSqliteStatement&, const TLookupSourceFactory&) {},
                                  search.query, &times);
    if (times) {
        for (int64_t t : *times)
            counter.add(t);
        // The counter returns at most kMaxTimelineBuckets buckets, on either path.
        return counter.buckets(kMaxTimelineBuckets);
    }
    // Without an index every match is read, but of each only its time.
    controller->SearchMessageRows(
        search.skypeId, search.text, search.people, search.afterDate, search.beforeDate, 0, 0,
        [&counter](TSqliteStatement& rows, const TLookupSourceFactory&) {
            // A query without a timestamp column throws here, before any match is counted.
            const int time = rows.columnIndex("timestamp");
            if (time < 0)
                throw std::runtime_error("Field 'timestamp' not found");
            while (rows.step())
                counter.add(rows.columnInt64(time));
        },
        search.query);
    return counter.buckets(kMaxTimelineBuckets);
}
