// Shared checks for tkl::String tests: building a String in a given state and
// comparing its text and storage state.
#pragma once

#include <gtest/gtest.h>

#include <tkl/String.h>

#include <cstdint>
#include <string>

namespace string_checks {

// A start state: text null means "no storage"; cap 0 means "as made" (length + 1).
struct Start {
    const wchar_t* text;
    std::uint64_t cap;
};

inline tkl::String Make(const Start& start) {
    tkl::String s;
    if (start.text) {
        s = start.text;
        if (start.cap > s.Capacity()) {
            s.Reserve(start.cap);
        }
    }
    return s;
}

inline std::string Printable(const wchar_t* psz) {
    if (!psz) {
        return "<no storage>";
    }
    std::string out = "'";
    for (; *psz; ++psz) {
        if (*psz >= 0x20 && *psz < 0x7f) {
            out += static_cast<char>(*psz);
        } else {
            out += "\\u" + std::to_string(static_cast<unsigned>(*psz));
        }
    }
    return out + "'";
}

// text null: expects no storage (and capacity 0); otherwise that text with
// storage of exactly cap characters.
inline ::testing::AssertionResult HasState(const tkl::String& s, const wchar_t* text, std::uint64_t cap) {
    const wchar_t* actual = s.GetText();
    if (!text) {
        if (!actual && s.Capacity() == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "expected no storage, got " << Printable(actual) << " capacity " << s.Capacity();
    }
    if (!actual) {
        return ::testing::AssertionFailure() << "expected " << Printable(text) << ", got no storage";
    }
    if (std::wstring(actual) != text || s.Capacity() != cap) {
        return ::testing::AssertionFailure() << "expected " << Printable(text) << " capacity " << cap
                                             << ", got " << Printable(actual) << " capacity " << s.Capacity();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace string_checks
