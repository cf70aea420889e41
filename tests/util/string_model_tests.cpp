// Differential test: long random sequences of operations applied to a
// tkl::String and to a plain model of its rules on std::wstring, comparing the
// text and the storage state after every step.
#include <gtest/gtest.h>

#include <tkl/String.h>

#include "string_checks.h"

#include <climits>
#include <cstdint>
#include <random>
#include <string>

using string_checks::HasState;
using tkl::String;

namespace {

// The expected state of the string under test. Having no storage is distinct from storing an empty
// text: without storage, text stays empty and cap is 0, while an empty text with storage has a cap
// of at least 1. cap counts characters including the terminator.
struct Model {
    bool storage = false;
    std::wstring text;
    std::uint64_t cap = 0;

    // Setting allocates exactly, so spare capacity from earlier steps is gone: "ab" gives a cap of
    // 3 whatever it was before.
    void Set(const std::wstring& t) {
        storage = true;
        text = t;
        cap = t.size() + 1;
    }
    void Clear() {
        storage = false;
        text.clear();
        cap = 0;
    }
    // Capacity grows from the old capacity, not from the text length, so spare room is added to
    // rather than used up. "ab" with cap 3 plus "c" gives cap 5 for three characters. An empty t
    // still adds 1 and creates storage if there was none.
    void Append(const std::wstring& t) {
        cap += t.size() + 1;
        text += t;
        storage = true;
    }
};

std::wstring Upper(std::wstring t) {
    for (wchar_t& ch : t) {
        if (ch >= L'a' && ch <= L'z') {
            ch = static_cast<wchar_t>(ch - L'a' + L'A');
        }
    }
    return t;
}

std::wstring Lower(std::wstring t) {
    for (wchar_t& ch : t) {
        if (ch >= L'A' && ch <= L'Z') {
            ch = static_cast<wchar_t>(ch - L'A' + L'a');
        }
    }
    return t;
}

// Reduces a comparison result to -1, 0 or 1, so that results are compared by sign and not by
// magnitude.
int Sign(int v) { return (v > 0) - (v < 0); }

// A start equal to the length is still valid, so an empty pattern matches there. Without storage
// nothing is found, not even an empty pattern.
int Find(const Model& m, const std::wstring& pattern, int start) {
    if (!m.storage || start < 0 || start > static_cast<int>(m.text.size())) {
        return -1;
    }
    const auto pos = m.text.find(pattern, static_cast<std::size_t>(start));
    return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

// Leading blanks, a sign, digits; only called on texts whose value fits.
bool ParseInt(const std::wstring& t, int* value) {
    // Text without digits parses as 0 and succeeds, and anything after the digits is ignored: "
    // -1a" gives -1.
    std::size_t i = 0;
    while (i < t.size() && (t[i] == L' ' || t[i] == L'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < t.size() && (t[i] == L'-' || t[i] == L'+')) {
        negative = t[i] == L'-';
        ++i;
    }
    long long v = 0;
    for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
        v = v * 10 + (t[i] - L'0');
        // Checked after each digit, so v cannot overflow. The limit is one above the largest int
        // because the sign is not applied yet: 2147483648 must pass here for "-2147483648" to
        // parse, and without the minus it is rejected below.
        if (v > 2147483648LL) {
            return false;
        }
    }
    v = negative ? -v : v;
    if (v > 2147483647LL) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// The text a step hands the string: a short random one, or now and then null.
struct Arg {
    std::wstring text;
    bool null = false;

    const wchar_t* Ptr() const { return null ? nullptr : text.c_str(); }
    // What the pointer stands for: null adds nothing.
    std::wstring Text() const { return null ? std::wstring() : text; }
    std::string Shown() const { return null ? "null" : string_checks::Printable(text.c_str()); }
};

// Runs operations against the string and the model side by side. The operations share one
// signature so that they fit in a single table. Each one updates the model itself and returns a
// description for the failure message. They use EXPECT checks because the ASSERT macros need a
// function returning void.
class Runner {
public:
    explicit Runner(unsigned seed) : m_rng(seed) {}

    // Applies one random operation to both; returns its description.
    std::string Step(String& s, Model& m) {
        Arg a;
        a.null = Pick(0, 9) == 0;
        // Drawn even when the argument is null, because Format and WriteBuffer use the text
        // directly and ignore the null flag.
        a.text = RandomText(5);
        using Op = std::string (Runner::*)(String&, Model&, const Arg&);
        // Append twice: the string grows more often than it is reset.
        static constexpr Op kOps[] = {
            &Runner::Assign,        &Runner::Append,      &Runner::Append,   &Runner::AppendItself,
            &Runner::Int,           &Runner::Replace,     &Runner::KeepLeft, &Runner::KeepRight,
            &Runner::Reverse,       &Runner::ChangeCase,  &Runner::Reserve,  &Runner::WriteBuffer,
            &Runner::Clear,         &Runner::Concatenate, &Runner::Format,   &Runner::FindFamily,
            &Runner::CompareFamily, &Runner::ToInteger,
        };
        // Pick includes both ends, hence the - 1 to stay on the last entry.
        return (this->*kOps[Pick(0, static_cast<int>(sizeof(kOps) / sizeof(kOps[0])) - 1)])(s, m, a);
    }

private:
    std::wstring RandomText(std::size_t maxLen) {
        // Few distinct characters, with a and b listed twice, make matches in searches and
        // replacements frequent. The digit, minus and blank give ToInteger something to parse.
        static const wchar_t kAlphabet[] = L"aabbAB1- ";
        std::wstring t;
        const std::size_t len = Pick(0, static_cast<int>(maxLen));
        for (std::size_t i = 0; i < len; ++i) {
            // The array holds nine characters and a terminator, so size - 2 gives indexes 0 to 8
            // and never picks the terminator.
            t += kAlphabet[Pick(0, static_cast<int>(sizeof(kAlphabet) / sizeof(wchar_t)) - 2)];
        }
        return t;
    }

    // Both ends are included. Every draw advances the shared generator, so adding or reordering a
    // draw changes all later steps of a seed.
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    // -- Setting the text

    std::string Assign(String& s, Model& m, const Arg& a) {
        EXPECT_EQ(s.Assign(a.Ptr()), 1);
        if (a.null) {
            m.Clear();
        } else {
            m.Set(a.text);
        }
        return "Assign " + a.Shown();
    }

    std::string Append(String& s, Model& m, const Arg& a) {
        EXPECT_EQ(s.Append(a.Ptr()), 1);
        if (!a.null) {
            m.Append(a.text);
        }
        return "Append " + a.Shown();
    }

    // Cut back first once the doubling has made the text long.
    std::string AppendItself(String& s, Model& m, const Arg&) {
        if (m.text.size() > 200) {
            s.KeepLeft(10);
            // Only the text is cut; cap stays, since shortening keeps the storage.
            m.text.resize(10);
            return "KeepLeft 10";
        }
        s += s;
        if (m.storage) {
            // The copy keeps the argument separate from the member that Append modifies. "ab" with
            // cap 3 becomes "abab" with cap 6. A string without storage stays without it.
            m.Append(std::wstring(m.text));
        }
        return "+= itself";
    }

    std::string Int(String& s, Model& m, const Arg&) {
        // Half the values are small and half span the whole int range, so short, long and negative
        // numbers all turn up.
        const int v = Pick(0, 1) ? Pick(-1000, 1000) : Pick(INT_MIN, INT_MAX);
        if (Pick(0, 1)) {
            EXPECT_EQ(s.AssignInt(v), 1);
            m.Set(std::to_wstring(v));
            return "AssignInt " + std::to_string(v);
        }
        EXPECT_EQ(s.AppendInt(v), 1);
        m.Append(std::to_wstring(v));
        return "AppendInt " + std::to_string(v);
    }

    std::string Concatenate(String& s, Model& m, const Arg& a) {
        // The forms are string + pointer, pointer + string and string + string. Each result has
        // storage of exact size, even when both operands have none: the model then expects an
        // empty text with cap 1.
        const int form = Pick(0, 2);
        if (form == 0) {
            s = s + a.Ptr();
            m.Set(m.text + a.Text());
        } else if (form == 1) {
            s = a.Ptr() + s;
            m.Set(a.Text() + m.text);
        } else {
            const String other(a.Ptr());
            s = other + s;
            m.Set(a.Text() + m.text);
        }
        return "concatenation form " + std::to_string(form) + " with " + a.Shown();
    }

    std::string Format(String& s, Model& m, const Arg& a) {
        EXPECT_EQ(s.Format(L"%s", a.text.c_str()), a.text.empty() ? 0 : 1);
        if (!a.text.empty()) {
            m.Set(a.text);  // empty output leaves the string as it was
        }
        return "Format " + string_checks::Printable(a.text.c_str());
    }

    // -- Editing the text in place

    std::string Replace(String& s, Model& m, const Arg& a) {
        const std::wstring oldText = RandomText(2);
        const int count = s.Replace(oldText.c_str(), a.Ptr());
        int expected = 0;
        // Without storage, or with an empty search text, nothing changes and the count is 0.
        if (m.storage && !oldText.empty()) {
            // An empty text that has storage loses it here, although there is nothing to replace.
            if (m.text.empty()) {
                m.Clear();
            } else {
                std::wstring out;
                std::size_t cursor = 0;
                // The search resumes behind each match in the old text, so matches do not overlap
                // and inserted text is not searched again. Replacing "a" by "bb" in "aab" gives
                // "bbbbb" and a count of 2.
                for (std::size_t p; (p = m.text.find(oldText, cursor)) != std::wstring::npos;) {
                    out += m.text.substr(cursor, p - cursor);
                    out += a.Text();
                    cursor = p + oldText.size();
                    ++expected;
                }
                // Runs even without a match, so spare capacity is dropped: "ab" with cap 10 ends
                // with cap 3.
                m.Set(out + m.text.substr(cursor));
            }
        }
        EXPECT_EQ(count, expected);
        return "Replace " + string_checks::Printable(oldText.c_str()) + " by " + a.Shown();
    }

    std::string KeepLeft(String& s, Model& m, const Arg&) {
        const int n = Pick(-2, 8);
        s.KeepLeft(n);
        // The cast keeps the comparison signed. Compared unsigned, a negative n would look huge
        // and leave the text whole instead of emptying it.
        if (n < static_cast<int>(m.text.size())) {
            m.text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        }
        return "KeepLeft " + std::to_string(n);
    }

    std::string KeepRight(String& s, Model& m, const Arg&) {
        const int n = Pick(-2, 8);
        s.KeepRight(n);
        const std::size_t keep = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (keep < m.text.size()) {
            m.text = m.text.substr(m.text.size() - keep);
        }
        return "KeepRight " + std::to_string(n);
    }

    std::string Reverse(String& s, Model& m, const Arg&) {
        s.Reverse();
        m.text.assign(m.text.rbegin(), m.text.rend());
        return "Reverse";
    }

    std::string ChangeCase(String& s, Model& m, const Arg&) {
        if (Pick(0, 1)) {
            s.ToUpper();
            m.text = Upper(m.text);
            return "ToUpper";
        }
        s.ToLower();
        m.text = Lower(m.text);
        return "ToLower";
    }

    std::string Clear(String& s, Model& m, const Arg&) {
        s.Clear();
        m.Clear();
        return "Clear";
    }

    // -- The storage

    std::string Reserve(String& s, Model& m, const Arg&) {
        const int n = Pick(0, 30);
        s.Reserve(static_cast<std::uint64_t>(n));
        // Reserve only grows. Reserving 0 on a string without storage creates none.
        if (static_cast<std::uint64_t>(n) > m.cap) {
            m.cap = static_cast<std::uint64_t>(n);
            m.storage = true;
        }
        return "Reserve " + std::to_string(n);
    }

    // Direct write of the text into a buffer of at least n characters.
    std::string WriteBuffer(String& s, Model& m, const Arg& a) {
        const std::wstring& t = a.text;
        const int n = Pick(0, 12);
        wchar_t* p = s.OpenBuffer(static_cast<std::uint64_t>(n));
        // The requested size includes the terminator, so 0 is treated as 1.
        const std::uint64_t need = n == 0 ? 1 : static_cast<std::uint64_t>(n);
        if (need > m.cap) {
            m.cap = need;
        }
        m.storage = true;
        if (m.text.size() > need - 1) {
            m.text.resize(need - 1);
        }
        EXPECT_NE(p, nullptr);
        // EXPECT_NE does not stop the function, so this return prevents writing through a null
        // pointer.
        if (!p) {
            return "OpenBuffer failed";
        }
        // At most need - 1 characters are written, leaving room for the terminator. With n = 3 and
        // "aabb", w is 2 and the terminator goes to p[2].
        const std::size_t w = t.size() < need ? t.size() : static_cast<std::size_t>(need - 1);
        for (std::size_t i = 0; i < w; ++i) {
            p[i] = t[i];
        }
        p[w] = L'\0';
        m.text = t.substr(0, w);
        // -1 stands for closing without a length, where the text is expected to end at the
        // terminator. A given length can only shorten the text; a larger one changes nothing.
        const int close = Pick(-1, 6);
        if (close < 0) {
            s.CloseBuffer();
        } else {
            s.CloseBuffer(static_cast<std::uint64_t>(close));
            if (static_cast<std::size_t>(close) < m.text.size()) {
                m.text.resize(static_cast<std::size_t>(close));
            }
        }
        return "OpenBuffer " + std::to_string(n) + " write " + string_checks::Printable(t.c_str()) +
               " CloseBuffer " + std::to_string(close);
    }

    // -- Queries, which change nothing

    std::string FindFamily(String& s, Model& m, const Arg& a) {
        const int start = Pick(-1, 7);
        EXPECT_EQ(s.Find(a.Ptr(), start), a.null ? -1 : Find(m, a.text, start));
        Model upper = m;
        // FindNoCase is expected to treat missing storage as an empty text and a null pattern as
        // an empty pattern. From start 0 on a string without storage, null therefore gives 0 here,
        // while Find gives -1.
        upper.storage = true;
        upper.text = Upper(m.text);
        EXPECT_EQ(s.FindNoCase(a.Ptr(), start), Find(upper, Upper(a.Text()), start));
        // An empty pattern is found at the end of the text, so its position equals the length.
        const auto last = m.text.rfind(a.text);
        EXPECT_EQ(s.FindLast(a.Ptr()), a.null || last == std::wstring::npos ? -1 : static_cast<int>(last));
        return "Find family " + a.Shown() + " from " + std::to_string(start);
    }

    std::string CompareFamily(String& s, Model& m, const Arg& a) {
        // A string without storage equals only null and sorts after any text, even an empty one. A
        // string with storage sorts before null.
        const int expected = !m.storage ? (a.null ? 0 : 1) : a.null ? -1 : Sign(m.text.compare(a.text));
        EXPECT_EQ(Sign(s.Compare(a.Ptr())), expected);
        // The alphabet's other characters sort below every letter, so folding
        // to either case gives the same order.
        const int expectedNoCase = !m.storage ? (a.null ? 0 : 1)
                                   : a.null   ? -1
                                              : Sign(Lower(m.text).compare(Lower(a.text)));
        EXPECT_EQ(Sign(s.CompareNoCase(a.Ptr())), expectedNoCase);
        return "Compare " + a.Shown();
    }

    std::string ToInteger(String& s, Model& m, const Arg&) {
        int value = 0;
        // Texts whose value does not fit an int are left unchecked.
        if (ParseInt(m.text, &value)) {
            EXPECT_EQ(s.ToInteger(), value);
        }
        return "ToInteger";
    }

    std::mt19937 m_rng;
};

TEST(StringModel, RandomSequencesMatchTheModel) {
    // Fixed seeds make a failing run repeatable, though the standard does not fix the output of
    // uniform_int_distribution, so sequences may differ between standard libraries.
    const unsigned seeds[] = {1u, 7u, 2024u, 99991u};
    for (unsigned seed : seeds) {
        Runner runner(seed);
        String s;
        Model m;
        for (int step = 0; step < 4000; ++step) {
            // The step must run before the state check, which compares its result; the description
            // is kept for the message.
            const std::string op = runner.Step(s, m);
            ASSERT_TRUE(HasState(s, m.storage ? m.text.c_str() : nullptr, m.cap))
                << "seed " << seed << ", step " << step << ": " << op;
            // Failed EXPECT checks inside a step do not end the test. Stopping here ties them to
            // the seed, step and operation that caused them.
            if (::testing::Test::HasFailure()) {
                FAIL() << "seed " << seed << ", step " << step << ": " << op;
            }
        }
    }
}

}  // namespace
