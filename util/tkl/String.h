// tkl::String: an owning class for wide (UTF-16) text.
//
// Threading: no locks; one String is used by one thread at a time. Case
// conversion, case-insensitive comparison and the narrow-text conversion follow
// the process's current locale.
//
// Two empty states exist and are kept apart on purpose: "no storage" (GetText()
// is null, capacity 0) and "empty text" (storage whose first character is zero).
// A String without storage sorts after every text and Find() on it gives -1.
//
// Storage comes from the non-throwing global allocation operator. When it cannot
// be obtained, the operation reports it (0 or a null pointer) and the String is
// left without storage; nothing throws.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tkl {

// lstrlenW widened; 0 for a null text.
std::int64_t TextLength(const wchar_t* pszText);

// The first occurrence of pszPattern in pszText, or null (as wcsstr, except that
// an empty pattern matches also an empty text).
const wchar_t* FindText(const wchar_t* pszText, const wchar_t* pszPattern);

class String {
public:
    // CloseBuffer's "measure the text" length.
    static constexpr std::uint64_t kMeasure = static_cast<std::uint64_t>(-1);

    String();                        // no storage
    String(const String& other);     // a source without storage gives no storage
    String(const wchar_t* pszText);  // always ends with storage; null counts as ""
    String(int value);               // decimal text of the value
    String(const char* pszNarrow);   // converted with mbstowcs_s; null or "" gives no storage
    virtual ~String();

    String& operator=(const String& other);
    String& operator=(const wchar_t* pszText);
    String& operator=(int value);
    String& operator=(const char* pszNarrow);

    String& operator+=(const String& other);
    String& operator+=(const wchar_t* pszText);
    String& operator+=(int value);

    std::uint64_t Length() const;
    const wchar_t* GetText() const { return m_pszText; }
    std::uint64_t Capacity() const { return m_cchAlloc; }

    void Clear();

    // Replaces the storage by an uninitialised block of cch characters (its text
    // is lost; the first character is set to zero). 0 and no storage on failure.
    int Allocate(std::uint64_t cch);

    // Grows the storage to cch characters keeping the whole old block; never
    // shrinks. Null (and no storage) on failure.
    wchar_t* Reserve(std::uint64_t cch);

    // Direct-write protocol: OpenBuffer(cch) gives at least cch characters with a
    // zero at index cch - 1 (a longer text is cut there); the caller writes its
    // text and then calls CloseBuffer. OpenBuffer(0) acts as OpenBuffer(1).
    // Null on failure, and nothing is written.
    wchar_t* OpenBuffer(std::uint64_t cch);
    // Ends the text at cch (kMeasure: at its first zero), when that lies within
    // the storage. A text left without a zero is ended at the last character.
    void CloseBuffer(std::uint64_t cch = kMeasure);

    // 1 on success, 0 when storage cannot be obtained (the String then has none).
    int Assign(const wchar_t* pszText);  // null gives no storage, result 1
    int AssignInt(int value);
    int Append(const wchar_t* pszText);  // grows by exactly the appended length + 1
    int AppendInt(int value);

    // Replaces the text by cch1 characters of psz1 followed by cch2 of psz2; a
    // text given with length 0 is not read. Two zero lengths change nothing.
    void SetConcat(std::uint64_t cch1, const wchar_t* psz1, std::uint64_t cch2, const wchar_t* psz2);

    // wvsprintfW (at most 1,023 characters). Empty output leaves the String
    // unchanged and gives 0.
    int Format(const wchar_t* pszFormat, ...);

    // LoadStringW, cut to 511 characters. A missing or empty text leaves the
    // String unchanged and gives 0.
    int LoadFromResource(HINSTANCE hModule, std::uint32_t id);

    // No storage sorts after every text; null sorts before every text.
    int Compare(const wchar_t* pszText) const;
    int CompareNoCase(const wchar_t* pszText) const;

    // Index from the start of the text, or -1. start may equal the length.
    int Find(const wchar_t* pszPattern, int start) const;
    // As Find, but a null pattern or no storage count as empty texts.
    int FindNoCase(const wchar_t* pszPattern, int start) const;
    // Index of the first character of the last occurrence, or -1.
    int FindLast(const wchar_t* pszPattern) const;

    // Replaces every non-overlapping occurrence of pszOld, left to right; a null
    // pszNew removes them. Returns the count. An empty text ends without storage.
    int Replace(const wchar_t* pszOld, const wchar_t* pszNew);

    void ToUpper();
    void ToLower();
    void Reverse();
    void KeepLeft(int cch);
    void KeepRight(int cch);
    int ToInteger() const;

private:
    // Installs pszBlock (cch characters) as the storage, releasing the old one.
    void Adopt(wchar_t* pszBlock, std::uint64_t cch);

    wchar_t* m_pszText;
    std::uint64_t m_cchAlloc;
};

String operator+(const String& left, const String& right);
String operator+(const String& left, const wchar_t* pszRight);  // null counts as ""
String operator+(const wchar_t* pszLeft, const String& right);  // null counts as ""

}  // namespace tkl
