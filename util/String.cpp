#include "tkl/String.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace tkl {

namespace {

// Largest block a pointer difference can span; larger requests (and requests
// whose arithmetic would wrap) fail as allocation failures.
constexpr std::uint64_t kMaxChars = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(wchar_t);

wchar_t* NewBlock(std::uint64_t cch) {
    if (cch == 0 || cch > kMaxChars) {
        return nullptr;
    }
    return new (std::nothrow) wchar_t[static_cast<std::size_t>(cch)];
}

void CopyChars(wchar_t* pszDest, const wchar_t* pszSrc, std::uint64_t cch) {
    if (cch != 0) {
        std::memcpy(pszDest, pszSrc, static_cast<std::size_t>(cch) * sizeof(wchar_t));
    }
}

// Decimal text of a 32-bit value; "-2147483648" is the longest at 11 characters.
constexpr std::size_t kIntChars = 12;

// _ltow_s, where the runtime has it. The 32-bit MinGW-w64 msvcrt import library
// lacks it; long is 32 bits on Windows, so _itow_s makes the same text there.
errno_t LongToText(long value, wchar_t* pszBuffer, std::size_t cch) {
#if defined(__MINGW32__) && !defined(_WIN64) && !defined(_UCRT)
    return _itow_s(static_cast<int>(value), pszBuffer, cch, 10);
#else
    return _ltow_s(value, pszBuffer, cch, 10);
#endif
}

}  // namespace

std::int64_t TextLength(const wchar_t* pszText) {
    return pszText ? static_cast<std::int64_t>(lstrlenW(pszText)) : 0;
}

const wchar_t* FindText(const wchar_t* pszText, const wchar_t* pszPattern) {
    // The empty pattern matches at once, also at the end of a text.
    const wchar_t chFirst = pszPattern[0];
    if (chFirst == L'\0') {
        return pszText;
    }
    const wchar_t* pszRest = pszPattern + 1;
    for (const wchar_t* p = pszText;; ++p) {
        // Scan for the first character: one pass over the text, which is what
        // keeps this close to a search that knows the text's length.
        while (*p != chFirst) {
            if (*p == L'\0') {
                return nullptr;
            }
            ++p;
        }
        std::size_t i = 0;
        while (pszRest[i] != L'\0' && p[i + 1] == pszRest[i]) {
            ++i;
        }
        if (pszRest[i] == L'\0') {
            return p;
        }
        // The text ended inside a partial match: what is left is shorter than
        // the pattern, so no later start can match either.
        if (p[i + 1] == L'\0') {
            return nullptr;
        }
    }
}

String::String() : m_pszText(nullptr), m_cchAlloc(0) {}

String::String(const String& other) : m_pszText(nullptr), m_cchAlloc(0) { Assign(other.m_pszText); }

String::String(const wchar_t* pszText) : m_pszText(nullptr), m_cchAlloc(0) {
    Assign(TextLength(pszText) != 0 ? pszText : L"");
}

String::String(int value) : m_pszText(nullptr), m_cchAlloc(0) { AssignInt(value); }

String::String(const char* pszNarrow) : m_pszText(nullptr), m_cchAlloc(0) { *this = pszNarrow; }

String::~String() { delete[] m_pszText; }

// Assign copies before it frees, so assigning a String to itself keeps its text.
String& String::operator=(const String& other)  // NOLINT(bugprone-unhandled-self-assignment)
{
    Assign(other.m_pszText);
    return *this;
}

String& String::operator=(const wchar_t* pszText) {
    Assign(pszText);
    return *this;
}

String& String::operator=(int value) {
    AssignInt(value);
    return *this;
}

String& String::operator=(const char* pszNarrow) {
    const std::size_t cch = pszNarrow ? std::strlen(pszNarrow) : 0;
    if (cch == 0) {
        Clear();
        return *this;
    }
    if (Allocate(static_cast<std::uint64_t>(cch) + 1)) {
        // An invalid sequence leaves an empty text; the status says nothing more.
        std::size_t cchConverted = 0;
        (void)mbstowcs_s(&cchConverted, m_pszText, cch + 1, pszNarrow, cch + 1);
    }
    return *this;
}

String& String::operator+=(const String& other) {
    Append(other.m_pszText);
    return *this;
}

String& String::operator+=(const wchar_t* pszText) {
    Append(pszText);
    return *this;
}

String& String::operator+=(int value) {
    AppendInt(value);
    return *this;
}

std::uint64_t String::Length() const { return m_pszText ? std::wcslen(m_pszText) : 0; }

void String::Adopt(wchar_t* pszBlock, std::uint64_t cch) {
    delete[] m_pszText;
    m_pszText = pszBlock;
    m_cchAlloc = pszBlock ? cch : 0;
}

void String::Clear() { Adopt(nullptr, 0); }

int String::Allocate(std::uint64_t cch) {
    // A block of no characters could not hold even the empty text.
    if (cch == 0) {
        cch = 1;
    }
    Clear();
    wchar_t* pszBlock = NewBlock(cch);
    if (!pszBlock) {
        return 0;
    }
    pszBlock[0] = L'\0';
    Adopt(pszBlock, cch);
    return 1;
}

wchar_t* String::Reserve(std::uint64_t cch) {
    if (cch <= m_cchAlloc) {
        return m_pszText;
    }
    wchar_t* pszBlock = NewBlock(cch);
    if (!pszBlock) {
        Clear();
        return nullptr;
    }
    if (m_pszText) {
        CopyChars(pszBlock, m_pszText, m_cchAlloc);
    } else {
        pszBlock[0] = L'\0';
    }
    Adopt(pszBlock, cch);
    return m_pszText;
}

wchar_t* String::OpenBuffer(std::uint64_t cch) {
    if (cch == 0) {
        cch = 1;
    }
    wchar_t* pszBuffer = Reserve(cch);
    if (pszBuffer) {
        pszBuffer[cch - 1] = L'\0';
    }
    return pszBuffer;
}

void String::CloseBuffer(std::uint64_t cch) {
    if (!m_pszText) {
        return;
    }
    if (cch == kMeasure) {
        // Bounded, so a caller that overwrote every zero cannot make us read past
        // the block; such a text is ended at the last character instead.
        cch = wcsnlen(m_pszText, static_cast<std::size_t>(m_cchAlloc));
        if (cch == m_cchAlloc) {
            cch = m_cchAlloc - 1;
        }
    }
    if (cch < m_cchAlloc) {
        m_pszText[cch] = L'\0';
    }
}

int String::Assign(const wchar_t* pszText) {
    if (!pszText) {
        Clear();
        return 1;
    }
    // The new block is filled before the old one goes, so a text inside our own
    // storage survives.
    const std::uint64_t cch = std::wcslen(pszText) + 1;
    wchar_t* pszBlock = NewBlock(cch);
    if (!pszBlock) {
        Clear();
        return 0;
    }
    CopyChars(pszBlock, pszText, cch);
    Adopt(pszBlock, cch);
    return 1;
}

int String::AssignInt(int value) {
    wchar_t szValue[kIntChars];
    (void)LongToText(value, szValue, kIntChars);
    return Assign(szValue);
}

int String::Append(const wchar_t* pszText) {
    if (!pszText) {
        return 1;
    }
    const std::uint64_t cchAppend = std::wcslen(pszText);
    // Grows from the capacity, not the length: exactly cchAppend + 1 more.
    if (m_cchAlloc > kMaxChars || cchAppend + 1 > kMaxChars - m_cchAlloc) {
        Clear();
        return 0;
    }
    const std::uint64_t cchNew = m_cchAlloc + cchAppend + 1;
    wchar_t* pszBlock = NewBlock(cchNew);
    if (!pszBlock) {
        Clear();
        return 0;
    }
    const std::uint64_t cchOld = Length();
    CopyChars(pszBlock, m_pszText, cchOld);
    CopyChars(pszBlock + cchOld, pszText, cchAppend + 1);
    Adopt(pszBlock, cchNew);
    return 1;
}

int String::AppendInt(int value) {
    wchar_t szValue[kIntChars];
    (void)_itow_s(value, szValue, kIntChars, 10);
    return Append(szValue);
}

void String::SetConcat(std::uint64_t cch1, const wchar_t* psz1, std::uint64_t cch2, const wchar_t* psz2) {
    if (cch1 == 0 && cch2 == 0) {
        return;
    }
    if (cch1 >= kMaxChars || cch2 >= kMaxChars - cch1) {
        Clear();
        return;
    }
    const std::uint64_t cch = cch1 + cch2 + 1;
    wchar_t* pszBlock = NewBlock(cch);
    if (!pszBlock) {
        Clear();
        return;
    }
    CopyChars(pszBlock, psz1, cch1);
    CopyChars(pszBlock + cch1, psz2, cch2);
    pszBlock[cch - 1] = L'\0';
    Adopt(pszBlock, cch);
}

int String::Format(const wchar_t* pszFormat, ...) {
    if (!pszFormat) {
        return 0;
    }
    // wvsprintfW never writes more than 1,024 characters, terminator included.
    wchar_t szBuffer[1024];
    va_list args;
    va_start(args, pszFormat);
    const int cch = wvsprintfW(szBuffer, pszFormat, args);
    va_end(args);
    if (cch <= 0) {
        return 0;
    }
    szBuffer[1023] = L'\0';  // cut output is terminated whatever the formatter did
    return Assign(szBuffer);
}

int String::LoadFromResource(HINSTANCE hModule, std::uint32_t id) {
    wchar_t szBuffer[512];
    if (LoadStringW(hModule, id, szBuffer, 512) <= 0) {
        return 0;
    }
    return Assign(szBuffer);
}

int String::Compare(const wchar_t* pszText) const {
    if (!m_pszText) {
        return pszText ? 1 : 0;
    }
    if (!pszText) {
        return -1;
    }
    return std::wcscmp(m_pszText, pszText);
}

int String::CompareNoCase(const wchar_t* pszText) const {
    if (!m_pszText) {
        return pszText ? 1 : 0;
    }
    if (!pszText) {
        return -1;
    }
    return _wcsicmp(m_pszText, pszText);
}

int String::Find(const wchar_t* pszPattern, int start) const {
    if (!pszPattern || !m_pszText) {
        return -1;
    }
    if (start < 0) {
        return -1;
    }
    // start may equal the length but not pass it; checking only the first start
    // characters spares a second pass over the text.
    for (int i = 0; i < start; ++i) {
        if (m_pszText[i] == L'\0') {
            return -1;
        }
    }
    const wchar_t* pszMatch = FindText(m_pszText + start, pszPattern);
    return pszMatch ? static_cast<int>(pszMatch - m_pszText) : -1;
}

int String::FindNoCase(const wchar_t* pszPattern, int start) const {
    String text(m_pszText);
    String pattern(pszPattern);
    text.ToUpper();
    pattern.ToUpper();
    return text.Find(pattern.GetText(), start);
}

int String::FindLast(const wchar_t* pszPattern) const {
    if (!pszPattern) {
        return -1;
    }
    // The last occurrence is the first one of the reversed pattern in the
    // reversed text; both are reversed so the pattern keeps its own order.
    String text(m_pszText);
    String pattern(pszPattern);
    text.Reverse();
    pattern.Reverse();
    const int found = text.Find(pattern.GetText(), 0);
    if (found < 0) {
        return -1;
    }
    return static_cast<int>(text.Length() - pattern.Length()) - found;
}

int String::Replace(const wchar_t* pszOld, const wchar_t* pszNew) {
    if (!m_pszText || !pszOld || pszOld[0] == L'\0') {
        return 0;
    }
    if (m_pszText[0] == L'\0') {
        Clear();
        return 0;
    }
    const std::uint64_t cchOld = std::wcslen(pszOld);
    const std::uint64_t cchNew = pszNew ? std::wcslen(pszNew) : 0;
    const std::uint64_t cchText = Length();

    // Count first so the result is built in one block of its final size; the
    // text (and old or new, should they lie inside it) stays intact meanwhile.
    std::uint64_t count = 0;
    for (const wchar_t* p = FindText(m_pszText, pszOld); p; p = FindText(p + cchOld, pszOld)) {
        ++count;
    }
    const std::uint64_t cchKept = cchText - count * cchOld;
    if (cchNew != 0 && count > (kMaxChars - 1 - cchKept) / cchNew) {
        Clear();
        return 0;
    }
    const std::uint64_t cchResult = cchKept + count * cchNew + 1;
    wchar_t* pszBlock = NewBlock(cchResult);
    if (!pszBlock) {
        Clear();
        return 0;
    }
    wchar_t* pszOut = pszBlock;
    const wchar_t* pszCursor = m_pszText;
    for (const wchar_t* p = FindText(pszCursor, pszOld); p; p = FindText(pszCursor, pszOld)) {
        CopyChars(pszOut, pszCursor, static_cast<std::uint64_t>(p - pszCursor));
        pszOut += p - pszCursor;
        CopyChars(pszOut, pszNew, cchNew);
        pszOut += cchNew;
        pszCursor = p + cchOld;
    }
    const std::uint64_t cchRest = cchText - static_cast<std::uint64_t>(pszCursor - m_pszText);
    CopyChars(pszOut, pszCursor, cchRest + 1);
    Adopt(pszBlock, cchResult);
    return static_cast<int>(count);
}

void String::ToUpper() {
    if (m_pszText) {
        (void)_wcsupr_s(m_pszText, static_cast<std::size_t>(m_cchAlloc));
    }
}

void String::ToLower() {
    if (m_pszText) {
        (void)_wcslwr_s(m_pszText, static_cast<std::size_t>(m_cchAlloc));
    }
}

void String::Reverse() {
    if (m_pszText) {
        _wcsrev(m_pszText);
    }
}

void String::KeepLeft(int cch) {
    if (cch < 0) {
        cch = 0;
    }
    if (cch < static_cast<int>(Length())) {
        m_pszText[cch] = L'\0';
    }
}

void String::KeepRight(int cch) {
    if (cch < 0) {
        cch = 0;
    }
    const int cchText = static_cast<int>(Length());
    if (cch < cchText) {
        // Source and destination overlap whenever cch + 1 > cchText - cch.
        std::memmove(m_pszText, m_pszText + (cchText - cch),
                     (static_cast<std::size_t>(cch) + 1) * sizeof(wchar_t));
    }
}

int String::ToInteger() const { return m_pszText ? static_cast<int>(_wtol(m_pszText)) : 0; }

String operator+(const String& left, const String& right) {
    String result(L"");
    result.SetConcat(left.Length(), left.GetText(), right.Length(), right.GetText());
    return result;
}

String operator+(const String& left, const wchar_t* pszRight) {
    String result(L"");
    result.SetConcat(left.Length(), left.GetText(), static_cast<std::uint64_t>(TextLength(pszRight)),
                     pszRight);
    return result;
}

String operator+(const wchar_t* pszLeft, const String& right) {
    String result(L"");
    result.SetConcat(static_cast<std::uint64_t>(TextLength(pszLeft)), pszLeft, right.Length(),
                     right.GetText());
    return result;
}

}  // namespace tkl
