// The recording window against a table: which of a run of 10 ms samples go
// downstream, where the gaps are, which events the edges send, and what
// GetInfo says; times in milliseconds on the reference clock.
#include "FilterTestSupport.h"
#include "StreamControl.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// REFERENCE_TIME counts units of 100 ns, so 10000 of them make one millisecond and `25 * kMs` is
// 250000.
constexpr REFERENCE_TIME kMs = 10000;
constexpr int kSamples = 12;  // [0, 10), [10, 20), ... [110, 120) ms

// A call made just before the sample of index `before` is decided.
struct Call {
    // Calls that share an index run in the order the table lists them, which matters where a stop
    // and a start are both made before sample 0.
    int before;
    std::function<void(CStreamControl&)> make;
};

// Copies the time into the closure, so the call does not depend on the caller's variable when
// Replay makes it later. Null is remembered in a flag of its own because 0 is itself a valid time;
// the pointer passed to StartAt refers to the closure's copy.
Call Start(int before, const REFERENCE_TIME* pt, DWORD cookie) {
    const bool bNull = pt == nullptr;
    const REFERENCE_TIME t = bNull ? 0 : *pt;
    return {before, [bNull, t, cookie](CStreamControl& c) {
                EXPECT_EQ(c.StartAt(bNull ? nullptr : &t, cookie), S_OK);
            }};
}
Call Stop(int before, const REFERENCE_TIME* pt, BOOL bExtra, DWORD cookie) {
    const bool bNull = pt == nullptr;
    const REFERENCE_TIME t = bNull ? 0 : *pt;
    return {before, [bNull, t, bExtra, cookie](CStreamControl& c) {
                EXPECT_EQ(c.StopAt(bNull ? nullptr : &t, bExtra, cookie), S_OK);
            }};
}

const REFERENCE_TIME kT25 = 25 * kMs;
const REFERENCE_TIME kT30 = 30 * kMs;
const REFERENCE_TIME kT35 = 35 * kMs;
const REFERENCE_TIME kT45 = 45 * kMs;
const REFERENCE_TIME kT50 = 50 * kMs;
const REFERENCE_TIME kT60 = 60 * kMs;
const REFERENCE_TIME kT70 = 70 * kMs;
// Earlier than the start of sample 0, so an edge set here is already due at whichever sample
// follows the call.
const REFERENCE_TIME kPast = -100 * kMs;
// The largest REFERENCE_TIME. The rows below use it to withdraw a pending edge: no event with its
// cookie is expected afterwards.
const REFERENCE_TIME kCancel = MAXLONGLONG;

struct Case {
    const char* name;
    std::vector<Call> calls;
    std::string
        delivered;       // one character per sample: 'D' delivered, 'G' delivered after a gap, '.' discarded
    // Each entry starts with a space, as Replay writes it, so one stop reads " -7@5". The number
    // after the @ is the sample whose decision reported the event, not the time that was asked
    // for.
    std::string events;  // "+cookie@sample" for a start, "-cookie@sample" for a stop
    DWORD flagsAfter;    // GetInfo's flags after the last sample
};

// The verdicts, one character per sample, and the events in order.
std::pair<std::string, std::string> Replay(const Case& c, CStreamControl& control) {
    std::string verdicts;
    std::string events;
    for (int k = 0; k < kSamples; ++k) {
        // The calls for index k are made before sample k is decided, so they can already change
        // its verdict: a stop in the past made before sample 2 discards sample 2.
        for (const Call& call : c.calls) {
            if (call.before == k) {
                call.make(control);
            }
        }
        CStreamControl::Events got;
        // Sample k covers [10k, 10k + 10) ms; for k = 3 the arguments are 300000 and 400000.
        const CStreamControl::Verdict v =
            control.Decide(REFERENCE_TIME{k} * 10 * kMs, REFERENCE_TIME{k + 1} * 10 * kMs, &got);
        verdicts += v == CStreamControl::Verdict::Discard   ? '.'
                    : v == CStreamControl::Verdict::Deliver ? 'D'
                                                            : 'G';
        for (int i = 0; i < got.count; ++i) {
            events += std::string(" ") + (got.at[i].code == EC_STREAM_CONTROL_STARTED ? "+" : "-") +
                      std::to_string(got.at[i].cookie) + "@" + std::to_string(k);
        }
    }
    return {verdicts, events};
}

TEST(StreamControl, SamplesAndEventsFollowTheWindow) {
    // A start takes effect with the sample that contains it, a stop with the first sample that
    // begins at or after it. 35 ms lies in sample 3, [30, 40), so a start there delivers sample 3,
    // while a stop there first discards sample 4. An extra sample moves the stop on by one: a stop
    // at 50 ms then reports at sample 6 instead of 5.
    const Case cases[] = {
        {"no call: every sample flows", {}, "DDDDDDDDDDDD", "", 0},
        {"stop now", {Stop(0, nullptr, FALSE, 7)}, "............", "", AM_STREAM_INFO_DISCARDING},
        {"stop at a sample's start: that sample is the first not sent",
         {Stop(0, &kT50, FALSE, 7)},
         "DDDDD.......",
         " -7@5",
         AM_STREAM_INFO_DISCARDING},
        {"stop inside a sample: that sample is sent",
         {Stop(0, &kT45, FALSE, 7)},
         "DDDDD.......",
         " -7@5",
         AM_STREAM_INFO_DISCARDING},
        {"stop with one extra sample",
         {Stop(0, &kT50, TRUE, 7)},
         "DDDDDD......",
         " -7@6",
         AM_STREAM_INFO_DISCARDING},
        {"stop in the past: at once, with its event",
         {Stop(2, &kPast, FALSE, 7)},
         "DD..........",
         " -7@2",
         AM_STREAM_INFO_DISCARDING},
        {"cookie 0: no event", {Stop(0, &kT50, FALSE, 0)}, "DDDDD.......", "", AM_STREAM_INFO_DISCARDING},
        {"stop cancelled", {Stop(0, &kT50, FALSE, 7), Stop(3, &kCancel, FALSE, 8)}, "DDDDDDDDDDDD", "", 0},
        {"don't capture yet, then a window",
         {Stop(0, nullptr, FALSE, 1), Start(0, &kCancel, 2), Start(1, &kT30, 3), Stop(1, &kT60, FALSE, 4)},
         "...GDD......",
         " +3@3 -4@6",
         AM_STREAM_INFO_DISCARDING},
        {"a start in the past restarts at once",
         {Stop(0, nullptr, FALSE, 1), Start(4, &kPast, 5)},
         "....GDDDDDDD",
         " +5@4",
         0},
        {"a start cancelled never comes",
         {Stop(0, nullptr, FALSE, 1), Start(0, &kT30, 3), Start(2, &kCancel, 9)},
         "............",
         "",
         AM_STREAM_INFO_DISCARDING},
        {"a second start replaces the first",
         {Stop(0, nullptr, FALSE, 1), Start(0, &kT30, 3), Start(1, &kT70, 4)},
         ".......GDDDD",
         " +4@7",
         0},
        {"start and stop at one time: one sample",
         {Stop(0, nullptr, FALSE, 1), Start(0, &kT35, 3), Stop(0, &kT35, FALSE, 4)},
         "...G........",
         " +3@3 -4@4",
         AM_STREAM_INFO_DISCARDING},
        {"stop before start: a gap between",
         {Stop(0, &kT30, FALSE, 1), Start(0, &kT60, 2)},
         "DDD...GDDDDD",
         " -1@3 +2@6",
         0},
        {"a start while flowing takes effect with no gap", {Start(0, &kT25, 6)}, "DDDDDDDDDDDD", " +6@2", 0},
        {"stop now, start now: a gap, no events",
         {Stop(5, nullptr, FALSE, 1), Start(8, nullptr, 2)},
         "DDDDD...GDDD",
         "",
         0},
        {"a stop while discarding takes effect there",
         {Stop(0, nullptr, FALSE, 1), Stop(0, &kT30, FALSE, 2), Start(0, &kT60, 3)},
         "......GDDDDD",
         " -2@3 +3@6",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new control for each row, so no pending edge or discarding state carries over from the
        // row before.
        CStreamControl control;
        const auto got = Replay(c, control);
        EXPECT_EQ(got.first, c.delivered);
        EXPECT_EQ(got.second, c.events);
        AM_STREAM_INFO info = {};
        // ASSERT leaves the whole test here, since the flags mean nothing without a filled
        // structure; the EXPECT lines let the remaining rows run.
        ASSERT_EQ(control.GetInfo(&info), S_OK);
        EXPECT_EQ(info.dwFlags, c.flagsAfter);
    }
}

// What GetInfo says while requests are pending, and after the graph stops
// with a stop still ahead: that stop takes effect, with its event.
TEST(StreamControl, InfoTellsThePendingEdgesAndAStopMeetsTheFilterStopping) {
    CStreamControl control;
    EXPECT_TRUE(control.Idle());
    EXPECT_EQ(control.GetInfo(nullptr), E_POINTER);
    AM_STREAM_INFO info = {};
    ASSERT_EQ(control.GetInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, 0u) << "flowing, nothing pending";

    const REFERENCE_TIME tStart = 30 * kMs;
    const REFERENCE_TIME tStop = 90 * kMs;
    // Discarding has to begin before the start at 30 ms; otherwise the sample decided below would
    // continue a flowing stream and come back as Deliver, as in the table's row for a start while
    // flowing.
    ASSERT_EQ(control.StopAt(nullptr, FALSE, 0), S_OK);
    ASSERT_EQ(control.StartAt(&tStart, 11), S_OK);
    ASSERT_EQ(control.StopAt(&tStop, TRUE, 22), S_OK);
    EXPECT_FALSE(control.Idle());
    ASSERT_EQ(control.GetInfo(&info), S_OK);
    EXPECT_EQ(info.tStart, tStart);
    EXPECT_EQ(info.tStop, tStop);
    EXPECT_EQ(info.dwStartCookie, 11u);
    EXPECT_EQ(info.dwStopCookie, 22u);
    // Both edges are pending and the stream is discarding, all at once: the flags describe the
    // state now as well as what is still to come.
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_START_DEFINED | AM_STREAM_INFO_STOP_DEFINED |
                                               AM_STREAM_INFO_DISCARDING | AM_STREAM_INFO_STOP_SEND_EXTRA));

    CStreamControl::Events events;
    // This sample begins exactly at the pending start. No earlier sample was decided, so the gap
    // it reports comes from the immediate stop alone.
    EXPECT_EQ(control.Decide(30 * kMs, 40 * kMs, &events), CStreamControl::Verdict::DeliverAfterGap);
    ASSERT_EQ(events.count, 1);
    EXPECT_EQ(events.at[0].code, EC_STREAM_CONTROL_STARTED);
    ASSERT_EQ(control.GetInfo(&info), S_OK);
    // The start has been used up: its flag and its cookie are gone, and so is the discarding flag,
    // while the stop at 90 ms stays pending with its extra sample.
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_STOP_DEFINED | AM_STREAM_INFO_STOP_SEND_EXTRA));
    EXPECT_EQ(info.dwStartCookie, 0u);

    CStreamControl::Events stopped;
    // The only sample decided ended at 40 ms, well before the stop at 90 ms, so the event expected
    // here can come only from the filter stopping.
    control.FilterStopped(&stopped);
    ASSERT_EQ(stopped.count, 1);
    EXPECT_EQ(stopped.at[0].code, EC_STREAM_CONTROL_STOPPED);
    EXPECT_EQ(stopped.at[0].cookie, 22u);
    ASSERT_EQ(control.GetInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_DISCARDING));
    // The first call used up the pending stop, so a second one has nothing left to report.
    CStreamControl::Events again;
    control.FilterStopped(&again);
    EXPECT_EQ(again.count, 0) << "once";
}

}  // namespace
