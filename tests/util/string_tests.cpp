/*
 * Checks tkl::String operation by operation, comparing both the text and the capacity that an
 * operation leaves behind. Tables drive much of it: a loop builds a String from a Start with Make,
 * runs the case's operation, and HasState compares the outcome, where a null text stands for a
 * String without storage. Capacity counts characters including the terminator, and a Start with a
 * text and capacity 0 gets a block that just fits, so 'abc' starts at 4. The failure tests switch
 * allocation off through alloc_hook around the operation under test, and the string table tests
 * load from the running executable's own resources.
 */
#include <gtest/gtest.h>

#include <tkl/String.h>

#include "alloc_hook.h"
#include "string_checks.h"
#include "test_strings.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using string_checks::HasState;
using string_checks::Make;
using string_checks::Start;
using tkl::String;

namespace {

// Used as the text of a Start or of an expected state. It is distinct from L"", which means a
// block exists and holds an empty text.
const wchar_t* const kNoStorage = nullptr;
// The pointer type selects the overload. A bare nullptr would be ambiguous between the wide and
// the narrow constructor, and a literal 0 would select the int one.
const wchar_t* const kNullText = nullptr;
const char* const kNullNarrow = nullptr;

// A null name yields the handle of the process's executable, which is where the test string table
// is linked in. The handle carries no reference and must not be freed.
HINSTANCE ThisModule() { return GetModuleHandleW(nullptr); }

// ---------------------------------------------------------------------------
// Construction and assignment

TEST(StringConstruction, StatesAsMade) {
    // Wide and narrow sources differ here: a null or empty wide text still gives a block of one
    // character, while a null or empty narrow text gives no storage at all. INT_MIN needs 12, for
    // a sign, ten digits and the terminator.
    struct Case {
        const char* label;
        // A factory, not a finished String, so that construction runs inside the loop under the
        // case's trace label.
        std::function<String()> make;
        const wchar_t* text;  // null: no storage
        std::uint64_t cap;
    } cases[] = {
        {"default", [] { return String(); }, kNoStorage, 0},
        {"null wide text", [] { return String(kNullText); }, L"", 1},
        {"empty wide text", [] { return String(L""); }, L"", 1},
        {"wide text", [] { return String(L"abc"); }, L"abc", 4},
        {"null narrow text", [] { return String(kNullNarrow); }, kNoStorage, 0},
        {"empty narrow text", [] { return String(""); }, kNoStorage, 0},
        {"narrow text", [] { return String("abc"); }, L"abc", 4},
        {"int minimum", [] { return String(INT_MIN); }, L"-2147483648", 12},
        {"int maximum", [] { return String(INT_MAX); }, L"2147483647", 11},
        {"int zero", [] { return String(0); }, L"0", 2},
        {"copy without storage",
         [] {
             // The source has to be a named object. Copying a temporary could be elided, and the
             // copy constructor would then not run.
             String s;
             return String(s);
         },
         kNoStorage, 0},
        {"copy trims the capacity",
         [] {
             // The copy is sized by the text, not by the source's block: 2 characters plus the
             // terminator give 3, although the source holds 20.
             const String src = Make({L"ab", 20});
             return String(src);
         },
         L"ab", 3},
        {"copy of an empty text",
         [] {
             const String src = Make({L"", 5});
             return String(src);
         },
         L"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const String s = c.make();
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

// Assigning a null wide text drops the storage, unlike constructing from one, which gives an empty
// text of capacity 1. Otherwise the new capacity is the new text's length plus one, whatever the
// old block held.
TEST(StringConstruction, AssignmentOperators) {
    struct Case {
        const char* label;
        Start start;
        // The explicit String& return type in the lambdas matters: without it a lambda would
        // return a copy, and the check that the operator returns its own object would be
        // impossible.
        std::function<String&(String&)> assign;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"String without storage",
         {L"abc", 0},
         [](String& s) -> String& { return s = String(); },
         kNoStorage,
         0},
        {"String", {kNoStorage, 0}, [](String& s) -> String& { return s = String(L"xy"); }, L"xy", 3},
        {"self",
         {L"abc", 9},
         [](String& s) -> String& {
             // Self-assignment is not a no-op: the text survives, but the capacity falls from 9 to
             // 4 as in an assignment from another String.
             const String& self = s;
             return s = self;
         },
         L"abc",
         4},
        {"wide text", {L"abc", 0}, [](String& s) -> String& { return s = L"d"; }, L"d", 2},
        {"null wide text", {L"abc", 0}, [](String& s) -> String& { return s = kNullText; }, kNoStorage, 0},
        {"own tail", {L"abcd", 0}, [](String& s) -> String& { return s = s.GetText() + 2; }, L"cd", 3},
        {"int", {L"abc", 0}, [](String& s) -> String& { return s = -5; }, L"-5", 3},
        {"narrow text", {L"abc", 0}, [](String& s) -> String& { return s = "hello"; }, L"hello", 6},
        {"empty narrow text", {L"abc", 0}, [](String& s) -> String& { return s = ""; }, kNoStorage, 0},
        {"null narrow text",
         {L"abc", 0},
         [](String& s) -> String& { return s = kNullNarrow; },
         kNoStorage,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        String& result = c.assign(s);
        // Compares addresses, which shows that the operator returns the assigned object and not an
        // equal copy.
        EXPECT_EQ(&result, &s);
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringConstruction, ClearAndAllocate) {
    String s(L"abc");
    s.Clear();
    EXPECT_TRUE(HasState(s, kNoStorage, 0));
    // A second Clear on a String without storage must be harmless.
    s.Clear();
    EXPECT_TRUE(HasState(s, kNoStorage, 0));

    // Fatal on failure, because the steps after it rely on the block. The capacity is exactly the
    // count asked for, terminator included.
    ASSERT_EQ(s.Allocate(7), 1);
    EXPECT_EQ(s.Capacity(), 7u);
    ASSERT_NE(s.GetText(), nullptr);
    // The old text is gone; the fresh block starts as an empty text.
    s = L"abc";
    // Allocate also shrinks: a request for 2 replaces the block of 4 that held 'abc'.
    ASSERT_EQ(s.Allocate(2), 1);
    EXPECT_TRUE(HasState(s, L"", 2));
}

// ---------------------------------------------------------------------------
// Comparison

TEST(StringCompare, NullAndNoStorageRules) {
    // No storage and a null argument equal each other and sort after every text, even the empty
    // one. That is why no storage against L"" gives a positive result and L"" against null a
    // negative one.
    struct Case {
        const char* label;
        Start start;
        const wchar_t* arg;
        int sign;  // expected sign of Compare and CompareNoCase
        int signNoCase;
    } cases[] = {
        {"no storage vs empty text", {kNoStorage, 0}, L"", 1, 1},
        {"no storage vs text", {kNoStorage, 0}, L"a", 1, 1},
        {"no storage vs null", {kNoStorage, 0}, kNullText, 0, 0},
        {"text vs null", {L"abc", 0}, kNullText, -1, -1},
        {"empty text vs null", {L"", 0}, kNullText, -1, -1},
        {"empty text vs empty text", {L"", 0}, L"", 0, 0},
        {"equal", {L"abc", 0}, L"abc", 0, 0},
        {"case differs", {L"abc", 0}, L"ABC", 1, 0},
        {"less", {L"abc", 0}, L"abd", -1, -1},
        {"prefix sorts first", {L"ab", 0}, L"abc", -1, -1},
        {"longer sorts after", {L"abc", 0}, L"ab", 1, 1},
        {"no case, less", {L"ABC", 0}, L"abd", -1, -1},
    };
    // Reduces a result to -1, 0 or 1, so that the tests rely on the sign alone and not on the size
    // of the difference. For -7 it yields 0 - 1 = -1.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const String s = Make(c.start);
        EXPECT_EQ(sign(s.Compare(c.arg)), c.sign);
        EXPECT_EQ(sign(s.CompareNoCase(c.arg)), c.signNoCase);
    }
}

// ---------------------------------------------------------------------------
// Appending and concatenation

TEST(StringAppend, CapacityGrowsByAppendedLengthPlusOne) {
    // The new capacity is the old capacity plus the appended length plus one, even when the old
    // block has room: 'ab' in 10 plus 'c' gives 10 + 1 + 1 = 12. An empty text therefore still
    // adds one, while a null text leaves the capacity alone.
    struct Case {
        const char* label;
        Start start;
        const wchar_t* arg;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"'ab' + 'cd'", {L"ab", 3}, L"cd", L"abcd", 6},
        {"then + 'e'", {L"abcd", 6}, L"e", L"abcde", 8},
        {"grows from capacity, not length", {L"ab", 10}, L"c", L"abc", 12},
        {"onto no storage", {kNoStorage, 0}, L"ab", L"ab", 3},
        {"empty onto no storage", {kNoStorage, 0}, L"", L"", 1},
        {"empty text", {L"ab", 3}, L"", L"ab", 4},
        {"null changes nothing", {L"ab", 5}, kNullText, L"ab", 5},
        {"null onto no storage", {kNoStorage, 0}, kNullText, kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        // A null argument also reports 1: appending nothing counts as success.
        EXPECT_EQ(s.Append(c.arg), 1);
        EXPECT_TRUE(HasState(s, c.text, c.cap));
        // A fresh String from the same Start, so that += is checked against the same starting
        // capacity and not the one Append has already grown.
        String t = Make(c.start);
        EXPECT_EQ(&(t += c.arg), &t);
        EXPECT_TRUE(HasState(t, c.text, c.cap));
    }
}

TEST(StringAppend, OwnTextIsCopied) {
    // The argument lies inside the String's own block, so growing must not release that block
    // before the copy is done. Capacity follows the usual growth: 3 + 2 + 1 = 6 for the whole
    // text, 3 + 1 + 1 = 5 for the tail 'b'.
    struct Case {
        const char* label;
        std::function<void(String&)> op;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"Append of own text", [](String& s) { s.Append(s.GetText()); }, L"abab", 6},
        {"+= itself", [](String& s) { s += s; }, L"abab", 6},
        {"Append of own tail", [](String& s) { s.Append(s.GetText() + 1); }, L"abb", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s(L"ab");
        c.op(s);
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringAppend, IntegerTexts) {
    // Assigning a number fits the block to the digits, while appending one grows it like any other
    // text: 'x' has capacity 2, and the 11 characters of INT_MIN bring it to 2 + 11 + 1 = 14.
    struct Case {
        const char* label;
        Start start;
        int value;
        bool append;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"AssignInt minimum", {L"abc", 0}, INT_MIN, false, L"-2147483648", 12},
        {"AssignInt maximum", {kNoStorage, 0}, INT_MAX, false, L"2147483647", 11},
        {"AssignInt zero", {L"abc", 0}, 0, false, L"0", 2},
        {"AppendInt -7 on 'x'", {L"x", 0}, -7, true, L"x-7", 5},
        {"AppendInt minimum", {L"x", 0}, INT_MIN, true, L"x-2147483648", 14},
        {"AppendInt maximum onto no storage", {kNoStorage, 0}, INT_MAX, true, L"2147483647", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        EXPECT_EQ(c.append ? s.AppendInt(c.value) : s.AssignInt(c.value), 1);
        EXPECT_TRUE(HasState(s, c.text, c.cap));
        String t = Make(c.start);
        // The operators taking an int must give the same state as the named methods, for the sign
        // and the extremes as well.
        if (c.append) {
            t += c.value;
        } else {
            t = c.value;
        }
        EXPECT_TRUE(HasState(t, c.text, c.cap));
    }
}

TEST(StringConcat, OperatorsAndNullTexts) {
    // operator+ builds a new String that fits its text exactly, unlike +=, which adds to the old
    // capacity. Two operands without storage still give an empty text with a block of one
    // character, so the result here has storage in each case.
    struct Case {
        const char* label;
        std::function<String()> join;
        const wchar_t* text;
    } cases[] = {
        {"String + String", [] { return String(L"abc") + String(L"de"); }, L"abcde"},
        {"String + wide text", [] { return String(L"abc") + L"de"; }, L"abcde"},
        {"wide text + String", [] { return L"de" + String(L"abc"); }, L"deabc"},
        {"two Strings without storage", [] { return String() + String(); }, L""},
        {"String without storage + text", [] { return String() + L"de"; }, L"de"},
        {"text + String without storage", [] { return L"de" + String(); }, L"de"},
        {"empty + empty", [] { return String(L"") + L""; }, L""},
        // A null text counts as the empty one: the String's text is kept.
        {"String + null text", [] { return String(L"abc") + kNullText; }, L"abc"},
        {"null text + String", [] { return kNullText + String(L"abc"); }, L"abc"},
        {"no storage + null text", [] { return String() + kNullText; }, L""},
        {"null text + no storage", [] { return kNullText + String(); }, L""},
        {"wide capacity is trimmed",
         [] {
             return Make({L"ab", 20}) + Make({L"c", 9});
         },
         L"abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const String s = c.join();
        // The expected capacity follows from the text, so the table needs no column for it. 'ab'
        // in 20 joined with 'c' in 9 gives 3 + 1 = 4.
        EXPECT_TRUE(HasState(s, c.text, std::wstring(c.text).size() + 1));
    }
}

TEST(StringConcat, SetConcatCopiesGivenLengths) {
    String s(L"old");
    // A null pointer is accepted where its length is 0. With both lengths 0 the call returns
    // without touching the old text, so it cannot be used to empty a String.
    s.SetConcat(0, nullptr, 0, nullptr);
    EXPECT_TRUE(HasState(s, L"old", 4)) << "two zero lengths change nothing";
    // The lengths decide how much is copied, not the terminators: only 'ab' is taken from 'abXX'.
    s.SetConcat(2, L"abXX", 0, nullptr);
    EXPECT_TRUE(HasState(s, L"ab", 3));
    s.SetConcat(0, nullptr, 3, L"cdeYY");
    EXPECT_TRUE(HasState(s, L"cde", 4));
    s.SetConcat(1, L"x", 2, L"yz");
    EXPECT_TRUE(HasState(s, L"xyz", 4));
    // Both parts point at the text being replaced. The lengths and pointers are read before the
    // call, so the method must copy both halves before it lets go of the old block: 3 + 3 + 1 = 7.
    s.SetConcat(s.Length(), s.GetText(), s.Length(), s.GetText());
    EXPECT_TRUE(HasState(s, L"xyzxyz", 7)) << "own text as both parts";
}

// ---------------------------------------------------------------------------
// Formatting and string tables

TEST(StringFormat, OutputAndEmptyOutput) {
    String s(L"prev");
    // The output has 3 + 1 + 2 + 1 + 1 = 8 characters, so the capacity becomes 9.
    EXPECT_EQ(s.Format(L"%d-%s-%c", -12, L"ab", L'z'), 1);
    EXPECT_TRUE(HasState(s, L"-12-ab-z", 9));

    struct Case {
        const char* label;
        Start start;
    } cases[] = {{"text", {L"prev", 9}}, {"empty text", {L"", 0}}, {"no storage", {kNoStorage, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String t = Make(c.start);
        // Built separately from the same Start to hold the expected state, since t itself may be
        // changed by a faulty Format.
        const String before = Make(c.start);
        EXPECT_EQ(t.Format(L""), 0);
        // It is the empty output that counts as a failure, not an empty format string. In both
        // cases the result is 0 and the old text and capacity stay.
        EXPECT_EQ(t.Format(L"%s", L""), 0);
        EXPECT_TRUE(HasState(t, before.GetText(), before.Capacity()));
    }
}

TEST(StringFormat, OutputIsCutAt1023Characters) {
    const std::wstring longArg(2000, L'q');
    String s;
    // Cutting is not reported: the result is still 1 although the closing '>' and most of the
    // argument are lost.
    EXPECT_EQ(s.Format(L"<%s>", longArg.c_str()), 1);
    // One '<' plus 1022 of the 'q' characters make the 1023 that are kept, and the terminator
    // brings the capacity to 1024.
    const std::wstring expected = L"<" + longArg.substr(0, 1022);
    EXPECT_TRUE(HasState(s, expected.c_str(), 1024));
}

TEST(StringResource, LoadFromStringTable) {
    std::wstring longText;
    // Rebuilds the resource's text by its rule, the digits 0 to 9 repeated, so that the expected
    // value need not be written out.
    for (int i = 0; i < RV_LONG_TEXT_CHARS; ++i) {
        longText += static_cast<wchar_t>(L'0' + i % 10);
    }
    // A named variable, because the table keeps a pointer from cut.c_str() that must stay valid
    // through the loop. 511 characters and the terminator give the capacity of 512.
    const std::wstring cut = longText.substr(0, 511);
    struct Case {
        const char* label;
        Start start;
        unsigned id;
        int result;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"text", {kNoStorage, 0}, IDS_HELLO, 1, L"Hello", 6},
        {"replaces the old text", {L"abc", 9}, IDS_HELLO, 1, L"Hello", 6},
        {"600 characters arrive cut to 511", {L"x", 0}, IDS_LONG, 1, cut.c_str(), 512},
        {"missing ID leaves the text", {L"abc", 9}, IDS_MISSING, 0, L"abc", 9},
        {"missing ID leaves no storage", {kNoStorage, 0}, IDS_MISSING, 0, kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        // A missing ID gives 0 and leaves text and capacity as they were, so a caller can set a
        // default text first and then try to load.
        EXPECT_EQ(s.LoadFromResource(ThisModule(), c.id), c.result);
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

// ---------------------------------------------------------------------------
// Searching

TEST(StringFind, FindAndFindNoCase) {
    using FindFn = int (String::*)(const wchar_t*, int) const;
    // Both searches have the same signature, so one table of member pointers can cover them and
    // put their differences side by side.
    const FindFn find = &String::Find;
    const FindFn noCase = &String::FindNoCase;
    // A start equal to the length is valid and matches only the empty pattern; a negative start or
    // one past the end gives -1. The two searches differ on nulls: Find gives -1 for a null
    // pattern or a String without storage, while FindNoCase treats either as an empty text, so a
    // null pattern from 2 is found at 2.
    struct Case {
        const char* label;
        FindFn fn;
        Start start;
        const wchar_t* pattern;
        int from;
        int expected;
    } cases[] = {
        {"'b' from 0", find, {L"abc", 0}, L"b", 0, 1},
        {"'c' from 3", find, {L"abc", 0}, L"c", 3, -1},
        {"empty from 3 (the end)", find, {L"abc", 0}, L"", 3, 3},
        {"'a' from 4", find, {L"abc", 0}, L"a", 4, -1},
        {"'a' from -1", find, {L"abc", 0}, L"a", -1, -1},
        {"index counts from the text start", find, {L"abcabc", 0}, L"bc", 2, 4},
        {"absent", find, {L"abc", 0}, L"x", 0, -1},
        {"at the very end", find, {L"abcxyz", 0}, L"xyz", 0, 3},
        {"partial match at the end", find, {L"abcab", 0}, L"abc", 1, -1},
        {"repeated first character", find, {L"aaab", 0}, L"aab", 0, 1},
        {"longer than the rest", find, {L"abcab", 0}, L"abc", 3, -1},
        {"longer than the text", find, {L"ab", 0}, L"abc", 0, -1},
        {"start far past the end", find, {L"abc", 0}, L"a", 100, -1},
        {"case matters", find, {L"abc", 0}, L"B", 0, -1},
        {"null pattern", find, {L"abc", 0}, kNullText, 0, -1},
        {"no storage, empty pattern", find, {kNoStorage, 0}, L"", 0, -1},
        {"empty text, empty pattern", find, {L"", 0}, L"", 0, 0},
        {"no case: 'B' from 0", noCase, {L"abc", 0}, L"B", 0, 1},
        {"no case: null pattern from 2", noCase, {L"abc", 0}, kNullText, 2, 2},
        {"no case: null pattern from 4", noCase, {L"abc", 0}, kNullText, 4, -1},
        {"no case: no storage as empty text", noCase, {kNoStorage, 0}, L"", 0, 0},
        {"no case: mixed", noCase, {L"xAbCab", 0}, L"aBc", 0, 1},
        {"no case: from past first match", noCase, {L"xAbCab", 0}, L"AB", 2, 4},
        {"no case: -1 start", noCase, {L"abc", 0}, L"a", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const String s = Make(c.start);
        // The parentheses are required, since a call binds tighter than the .* operator.
        EXPECT_EQ((s.*c.fn)(c.pattern, c.from), c.expected);
        // The Starts in this table leave their capacity at 0, so the expected capacity is the
        // text's length plus one, or 0 without storage.
        EXPECT_TRUE(HasState(s, c.start.text, c.start.text ? std::wstring(c.start.text).size() + 1 : 0))
            << "searching changes nothing";
    }
}

TEST(StringFind, FindLastFindsThePatternItself) {
    // The result is the highest index at which the pattern starts, and matches may overlap: 'aa'
    // in 'aaaa' is found at 2. The 'ba' case guards against a search through reversed text with an
    // unreversed pattern: 'abcab' reversed is 'bacba', which does contain 'ba'.
    struct Case {
        const char* label;
        Start start;
        const wchar_t* pattern;
        int expected;
    } cases[] = {
        {"'a' on 'abca'", {L"abca", 0}, L"a", 3},
        {"'ab' on 'abcab'", {L"abcab", 0}, L"ab", 3},
        {"'ba' on 'abcab' is absent", {L"abcab", 0}, L"ba", -1},
        {"'ca' on 'abcab'", {L"abcab", 0}, L"ca", 2},
        {"overlapping occurrences", {L"aaaa", 0}, L"aa", 2},
        {"the whole text", {L"abc", 0}, L"abc", 0},
        {"longer than the text", {L"ab", 0}, L"abc", -1},
        {"absent", {L"abc", 0}, L"x", -1},
        {"null pattern", {L"abc", 0}, kNullText, -1},
        {"empty pattern matches at the end", {L"abc", 0}, L"", 3},
        {"no storage", {kNoStorage, 0}, L"a", -1},
        {"first character only", {L"abcd", 0}, L"a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const String s = Make(c.start);
        EXPECT_EQ(s.FindLast(c.pattern), c.expected);
    }
}

TEST(StringFind, FindTextAndTextLength) {
    const wchar_t* text = L"abcbc";
    // These compare pointers, not texts: the first match must be the one at index 1, not the equal
    // one at 3. No match gives null.
    EXPECT_EQ(tkl::FindText(text, L"bc"), text + 1);
    EXPECT_EQ(tkl::FindText(text, L"x"), nullptr);
    // text + 5 is the address of the terminator, so the searched text is empty and the match is
    // its own start.
    EXPECT_EQ(tkl::FindText(text + 5, L""), text + 5) << "the empty pattern matches at the end";
    EXPECT_EQ(tkl::TextLength(nullptr), 0);
    EXPECT_EQ(tkl::TextLength(L""), 0);
    EXPECT_EQ(tkl::TextLength(text), 5);
}

// ---------------------------------------------------------------------------
// Replacing, cutting, case and number

TEST(StringReplace, Cases) {
    // Matches are taken from left to right without overlap, so 'aa' in 'aaa' counts once and
    // leaves the last 'a'. A usable pattern refits the block to the result even with no match, 9
    // to 4 for 'abc', while a null or empty pattern leaves the capacity alone. An empty text ends
    // without storage, but a text replaced down to nothing keeps a block of one.
    struct Case {
        const char* label;
        Start start;
        const wchar_t* oldText;
        const wchar_t* newText;
        int count;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"'ab' by 'X' on 'cabdab'", {L"cabdab", 0}, L"ab", L"X", 2, L"cXdX", 5},
        {"'aa' by 'b' on 'aaa'", {L"aaa", 0}, L"aa", L"b", 1, L"ba", 3},
        {"'ab' by null on 'cabd'", {L"cabd", 0}, L"ab", kNullText, 1, L"cd", 3},
        {"inserted text is not searched again", {L"aa", 0}, L"a", L"aa", 2, L"aaaa", 5},
        {"growing", {L"xax", 0}, L"a", L"long", 1, L"xlongx", 7},
        {"whole text removed", {L"ab", 0}, L"ab", kNullText, 1, L"", 1},
        {"no match trims the capacity", {L"abc", 9}, L"x", L"y", 0, L"abc", 4},
        {"empty old", {L"abc", 9}, L"", L"y", 0, L"abc", 9},
        {"null old", {L"abc", 9}, kNullText, L"y", 0, L"abc", 9},
        {"no storage", {kNoStorage, 0}, L"a", L"b", 0, kNoStorage, 0},
        {"empty text ends without storage", {L"", 4}, L"a", L"b", 0, kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count);
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringReplace, PatternsInsideOwnText) {
    String s(L"abab");
    // The pattern lies in the text being rewritten, so it must stay intact until the last match
    // has been compared.
    EXPECT_EQ(s.Replace(s.GetText() + 2, L"x"), 2) << "old is the text's own tail 'ab'";
    EXPECT_TRUE(HasState(s, L"xx", 3));
    String t(L"abc");
    // The replacement is the text as it was before the call: 'a' + 'abc' + 'c' gives 'aabcc', with
    // capacity 5 + 1 = 6.
    EXPECT_EQ(t.Replace(L"b", t.GetText()), 1) << "new is the text itself";
    EXPECT_TRUE(HasState(t, L"aabcc", 6));
}

TEST(StringCut, KeepLeftAndKeepRight) {
    // Cutting works within the block, so the capacity stays, and even a cut to 0 leaves an empty
    // text with storage. Keeping 3 on the right of 'abcd' moves indexes 1 to 3 down to 0 to 2; the
    // ranges overlap, so the copy must allow for that.
    struct Case {
        const char* label;
        Start start;
        bool right;
        int n;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"left 2 of 'abcd'", {L"abcd", 0}, false, 2, L"ab", 5},
        {"left 9 changes nothing", {L"abcd", 0}, false, 9, L"abcd", 5},
        {"left 4 changes nothing", {L"abcd", 0}, false, 4, L"abcd", 5},
        {"left 0", {L"abcd", 0}, false, 0, L"", 5},
        {"left -1 counts as 0", {L"abcd", 0}, false, -1, L"", 5},
        {"left on no storage", {kNoStorage, 0}, false, 0, kNoStorage, 0},
        {"right 3 of 'abcd' (overlapping move)", {L"abcd", 0}, true, 3, L"bcd", 5},
        {"right 1 of 'abcd'", {L"abcd", 0}, true, 1, L"d", 5},
        {"right 0", {L"abcd", 0}, true, 0, L"", 5},
        {"right -2 counts as 0", {L"abcd", 0}, true, -2, L"", 5},
        {"right 4 changes nothing", {L"abcd", 0}, true, 4, L"abcd", 5},
        {"right 9 changes nothing", {L"abcd", 12}, true, 9, L"abcd", 12},
        {"right 5 of 'abcdefghij'", {L"abcdefghij", 0}, true, 5, L"fghij", 11},
        {"right on no storage", {kNoStorage, 0}, true, 1, kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        if (c.right) {
            s.KeepRight(c.n);
        } else {
            s.KeepLeft(c.n);
        }
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringCase, UpperLowerReverse) {
    // These change the characters in place: 'abc' in a block of 7 still has 7 after Reverse. A
    // String without storage passes through unchanged.
    struct Case {
        const char* label;
        Start start;
        void (String::*op)();
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"upper", {L"aB1z", 0}, &String::ToUpper, L"AB1Z", 5},
        {"lower", {L"aB1Z", 0}, &String::ToLower, L"ab1z", 5},
        {"reverse", {L"abc", 7}, &String::Reverse, L"cba", 7},
        {"reverse empty", {L"", 0}, &String::Reverse, L"", 1},
        {"upper on no storage", {kNoStorage, 0}, &String::ToUpper, kNoStorage, 0},
        {"lower on no storage", {kNoStorage, 0}, &String::ToLower, kNoStorage, 0},
        {"reverse on no storage", {kNoStorage, 0}, &String::Reverse, kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        (s.*c.op)();
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringNumber, ToInteger) {
    // Parsing skips leading blanks, takes an optional sign and stops at the first character that
    // is not a digit, so ' -42x' gives -42. A text that starts with no number gives 0, the same
    // result as for an empty text or no storage.
    struct Case {
        Start start;
        int expected;
    } cases[] = {
        {{L" -42x", 0}, -42},           {{L"+17", 0}, 17}, {{L"2147483647", 0}, INT_MAX},
        {{L"-2147483648", 0}, INT_MIN}, {{L"x12", 0}, 0},  {{L"", 0}, 0},
        {{kNoStorage, 0}, 0},
    };
    for (const Case& c : cases) {
        // The table has no labels, so the start text serves as one. It goes through Printable
        // because it may be null.
        SCOPED_TRACE(string_checks::Printable(c.start.text));
        EXPECT_EQ(Make(c.start).ToInteger(), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Storage: Reserve, OpenBuffer, CloseBuffer

TEST(StringStorage, Reserve) {
    // The request is compared with the capacity, terminator included, so 3 on 'ab' is already met
    // and 20 gives exactly 20. Asking for 0 without storage allocates nothing and returns null, so
    // a null result does not always mean failure.
    struct Case {
        const char* label;
        Start start;
        std::uint64_t n;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"20 on 'ab'", {L"ab", 0}, 20, L"ab", 20},
        {"2 on 'ab' changes nothing", {L"ab", 0}, 2, L"ab", 3},
        {"3 on 'ab' changes nothing", {L"ab", 0}, 3, L"ab", 3},
        {"never shrinks", {L"ab", 20}, 5, L"ab", 20},
        {"on no storage", {kNoStorage, 0}, 4, L"", 4},
        {"0 on no storage", {kNoStorage, 0}, 0, kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        const wchar_t* p = s.Reserve(c.n);
        // The returned pointer must be the current text, including after a move to a larger block.
        EXPECT_EQ(p, s.GetText());
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringStorage, ReserveKeepsTheWholeOldBlock) {
    String s(L"abcdef");
    // KeepLeft puts a zero at index 2 and leaves indexes 3 to 6 untouched.
    s.KeepLeft(2);  // 'ab', then 'def' and its terminator beyond the text
    ASSERT_NE(s.Reserve(30), nullptr);
    EXPECT_TRUE(HasState(s, L"ab", 30));
    // Growing must copy all 7 characters of the old block. A copy that stopped at the first
    // terminator would lose 'def', and with it whatever a caller had written behind a zero.
    EXPECT_EQ(std::wstring(s.GetText() + 3), L"def");
}

TEST(StringStorage, OpenBuffer) {
    // The count includes the terminator: 5 on 'abcdefgh' leaves 4 characters, while the block
    // keeps its 9. A larger count grows the block to exactly that size. Unlike Reserve, a count of
    // 0 still yields a usable buffer, with capacity 1 when there was no storage.
    struct Case {
        const char* label;
        Start start;
        std::uint64_t n;
        const wchar_t* text;
        std::uint64_t cap;
    } cases[] = {
        {"5 on 'abcdefgh' cuts without growing", {L"abcdefgh", 0}, 5, L"abcd", 9},
        {"9 on 'abcdefgh' (capacity 9)", {L"abcdefgh", 0}, 9, L"abcdefgh", 9},
        {"12 grows", {L"abc", 0}, 12, L"abc", 12},
        {"on no storage", {kNoStorage, 0}, 3, L"", 3},
        {"1 leaves the empty text", {L"abc", 0}, 1, L"", 4},
        // Chosen: 0 acts as 1.
        {"0 acts as 1", {L"abc", 0}, 0, L"", 4},
        {"0 on no storage", {kNoStorage, 0}, 0, L"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s = Make(c.start);
        wchar_t* p = s.OpenBuffer(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, s.GetText());
        EXPECT_TRUE(HasState(s, c.text, c.cap));
    }
}

TEST(StringStorage, CloseBuffer) {
    // A length below the capacity puts the terminator there; one at or above it must write
    // nothing, since index 9 is already outside a block of 9. Index 8 is the last valid one and
    // holds the terminator already.
    struct Case {
        const char* label;
        std::uint64_t len;
        const wchar_t* text;
    } cases[] = {
        {"3 writes a zero at 3", 3, L"abc"},         {"0", 0, L""},
        {"8 (the terminator)", 8, L"abcdefgh"},      {"9 (the capacity) writes nothing", 9, L"abcdefgh"},
        {"measured", String::kMeasure, L"abcdefgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        String s(L"abcdefgh");
        s.CloseBuffer(c.len);
        EXPECT_TRUE(HasState(s, c.text, 9));
    }
    String none;
    // Closing without storage has nothing to terminate and must not write through the null
    // pointer.
    none.CloseBuffer(2);
    none.CloseBuffer();
    EXPECT_TRUE(HasState(none, kNoStorage, 0));
}

TEST(StringStorage, DirectWriteProtocol) {
    String s(L"old");
    // Growing from 4 to 8 may move the block, so writes have to go through the returned pointer
    // and not an earlier one.
    wchar_t* p = s.OpenBuffer(8);
    ASSERT_NE(p, nullptr);
    p[0] = L'x';
    p[1] = L'y';
    // The text is measured up to this first zero, so the 'z' behind it is not part of the result.
    p[2] = L'\0';
    p[3] = L'z';
    s.CloseBuffer();
    EXPECT_TRUE(HasState(s, L"xy", 8));

    // A caller that overwrites every zero still gets a text ended within the block.
    p = s.OpenBuffer(4);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; ++i) {
        p[i] = L'q';
    }
    s.CloseBuffer();
    EXPECT_TRUE(HasState(s, L"qqqqqqq", 8));
}

TEST(StringStorage, HugeRequestsFailInsteadOfWrapping) {
    // Each count must be rejected before it is turned into bytes. With two-byte characters, 2^63
    // characters wrap to a size of 0, and an allocation of that size could succeed while the
    // String believes it has a huge capacity.
    const std::uint64_t huge[] = {
        UINT64_MAX,
        UINT64_MAX / 2 + 1,  // in bytes, this wraps to 0
        UINT64_MAX / 4 + 1,  // in bytes, beyond what a pointer difference spans
    };
    for (std::uint64_t n : huge) {
        SCOPED_TRACE(n);
        String a(L"abc");
        // A failed request also gives up the old text. Callers cannot fall back on 'abc' after a
        // null or 0 result.
        EXPECT_EQ(a.Reserve(n), nullptr);
        EXPECT_TRUE(HasState(a, kNoStorage, 0));
        String b(L"abc");
        EXPECT_EQ(b.OpenBuffer(n), nullptr);
        EXPECT_TRUE(HasState(b, kNoStorage, 0));
        String c(L"abc");
        EXPECT_EQ(c.Allocate(n), 0);
        EXPECT_TRUE(HasState(c, kNoStorage, 0));
    }
}

// ---------------------------------------------------------------------------
// Allocation failure

TEST(StringAllocationFailure, ResultsAndNoStorage) {
    // Built before any failure is switched on, so the cases that read it have a valid source.
    const String source(L"yz");
    struct Case {
        const char* label;
        Start start;
        // Brings operations with different result types into one table: pointers become 0 or 1,
        // and operations without a status return a constant 0, so that for them only the final
        // state is tested.
        std::function<long(String&)> op;  // the operation's result
        long expected;
    } cases[] = {
        {"Allocate", {L"abc", 0}, [](String& s) { return long{s.Allocate(5)}; }, 0},
        {"Assign", {L"abc", 0}, [](String& s) { return long{s.Assign(L"xyz")}; }, 0},
        {"self-Assign", {L"abc", 0}, [](String& s) { return long{s.Assign(s.GetText())}; }, 0},
        {"AssignInt", {L"abc", 0}, [](String& s) { return long{s.AssignInt(5)}; }, 0},
        {"Append", {L"abc", 0}, [](String& s) { return long{s.Append(L"d")}; }, 0},
        {"AppendInt", {L"abc", 0}, [](String& s) { return long{s.AppendInt(5)}; }, 0},
        {"Format", {L"abc", 0}, [](String& s) { return long{s.Format(L"%d", 5)}; }, 0},
        {"LoadFromResource",
         {L"abc", 0},
         [](String& s) { return long{s.LoadFromResource(ThisModule(), IDS_HELLO)}; },
         0},
        {"Reserve", {L"abc", 0}, [](String& s) { return long{s.Reserve(10) != nullptr}; }, 0},
        {"OpenBuffer", {L"abc", 0}, [](String& s) { return long{s.OpenBuffer(10) != nullptr}; }, 0},
        {"Replace", {L"abcb", 0}, [](String& s) { return long{s.Replace(L"b", L"x")}; }, 0},
        {"SetConcat",
         {L"abc", 0},
         [](String& s) {
             s.SetConcat(1, L"x", 1, L"y");
             return 0L;
         },
         0},
        {"wide assignment",
         {L"abc", 0},
         [](String& s) {
             s = L"x";
             return 0L;
         },
         0},
        {"narrow assignment",
         {L"abc", 0},
         [](String& s) {
             s = "x";
             return 0L;
         },
         0},
        {"String assignment",
         {L"abc", 0},
         [&source](String& s) {
             s = source;
             return 0L;
         },
         0},
        {"+= String",
         {L"abc", 0},
         [&source](String& s) {
             s += source;
             return 0L;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The starting text is built while allocation still works. Otherwise the String would be
        // without storage from the outset and the case would prove nothing.
        String s = Make(c.start);
        long result;
        {
            alloc_hook::ScopedFailure fail;
            result = c.op(s);
        }
        EXPECT_EQ(result, c.expected);
        // The shared rule for a failed allocation is that the old text is lost as well, even for
        // an append or a self-assignment. A String is left either complete or without storage, not
        // half written.
        EXPECT_TRUE(HasState(s, kNoStorage, 0));
    }
}

TEST(StringAllocationFailure, ConstructorsAndOperatorsGiveNoStorage) {
    const String source(L"abc");
    struct Case {
        const char* label;
        std::function<String()> make;
    } cases[] = {
        {"wide text", [] { return String(L"abc"); }},
        {"empty wide text", [] { return String(L""); }},
        {"narrow text", [] { return String("abc"); }},
        {"int", [] { return String(42); }},
        {"copy", [&source] { return String(source); }},
        {"String + String", [&source] { return source + source; }},
        {"String + text", [&source] { return source + L"d"; }},
        {"text + String", [&source] { return L"d" + source; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        alloc_hook::ScopedFailure fail;
        const String s = c.make();
        // Reads the state directly and keeps it in a bool, because allocation is still switched
        // off at this point.
        const bool noStorage = s.GetText() == nullptr && s.Capacity() == 0;
        // The String has to outlive its construction under failure, so an inner block cannot end
        // the failure here as in the test above. Reset comes before the first EXPECT, which may
        // allocate.
        alloc_hook::Reset();
        EXPECT_TRUE(noStorage);
    }
}

TEST(StringAllocationFailure, FailedTemporariesFindNothing) {
    const String s(L"abcab");
    alloc_hook::ScopedFailure fail;
    // Both searches would succeed with memory available, at 1 and at 3. They work on temporary
    // copies, and when those cannot be made the result is -1, which a caller cannot tell from a
    // text that is absent.
    const int noCase = s.FindNoCase(L"b", 0);
    const int last = s.FindLast(L"ab");
    alloc_hook::Reset();
    EXPECT_EQ(noCase, -1);
    EXPECT_EQ(last, -1);
    // The searched String must come through unharmed: failed temporaries do not cost it its
    // storage, unlike a failed operation that changes the String.
    EXPECT_TRUE(HasState(s, L"abcab", 6));
}

}  // namespace
