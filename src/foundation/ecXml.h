#pragma once
// Reader of the tagged-text form: elements <name>content</name>, no attributes,
// no escaping. Element names may hold any character but '<', '>' and '/'.
// A typed getter of an absent element returns 0, false or an empty text;
// malformed text never reads out of bounds.
//
// Finding an element: the first "<name>" at or after the starting point whose
// matching "</name>" exists (same-named elements nested inside are skipped);
// an element that is never closed is absent. TagExists and the typed getters
// (GetInt ... GetBool) look from the start of the text and leave the reading
// position alone; Sub, GetFloatNext and CharacterDataNext look from the
// reading position and move it past the element they return. Numbers may be
// surrounded by white space; anything else around or inside them reads as 0.
// "4294967295" reads through GetInt as -1 (words are written unsigned).
#include <string>

class ecXml {
 public:
  ecXml();
  ecXml(const ecXml& other);
  ecXml& operator=(const ecXml& other);
  ~ecXml() { Free(); }

  // Loads the whole file as the reader's text and marks the reader
  // full-fledged (its text is a whole document); false, and an empty reader,
  // when the file cannot be read.
  bool Read(const std::string& sPath);
  // Takes a copy of the given text as the reader's own text.
  void SetText(const std::string& sText);

  bool IsEmpty() const { return m_pText == nullptr || m_nSize == 0; }
  void Reset() { m_iPos = 0; }
  char* GetTextPtr() const { return m_pText; }
  // Points the reader at text it does not own (the caller keeps it alive).
  void SetTextPtr(char* p) {
    m_pText = p;
    m_bOwned = false;
  }
  void SetTextSize(int n) { m_nSize = n; }
  int GetTextSize() const { return m_nSize; }
  int GetPosition() const { return m_iPos; }
  bool IsFullFledged() const { return m_bFullFledged; }
  void SetFullFledged(bool b) { m_bFullFledged = b; }

  // A reader over the content of the next element `sTag` at or after the
  // reading position; the position moves past that element. Empty when absent.
  ecXml Sub(const std::string& sTag);
  bool TagExists(const std::string& sTag);
  int GetInt(const std::string& sTag);
  unsigned int GetUnsignedInt(const std::string& sTag);
  float GetFloat(const std::string& sTag);
  double GetDouble(const std::string& sTag);
  bool GetBool(const std::string& sTag);
  // Content of the next element `sTag` after the reading position, which
  // moves past it (repeated calls walk a run of same-named elements).
  float GetFloatNext(const std::string& sTag);

  std::string CharacterData(const std::string& sTag) { return CharacterData(m_pText, sTag); }
  std::string CharacterData(char* pText, const std::string& sTag) {
    m_iPos = 0;
    return CharacterDataNext(pText, sTag, 0, m_nSize);
  }
  std::string CharacterDataNext(const std::string& sTag) {
    return CharacterDataNext(m_pText, sTag, m_iPos, m_nSize);
  }
  // Raw content of the first element `sTag` at or after `iPos` within the
  // first `nSize` characters of `pText`; moves the reading position past it.
  std::string CharacterDataNext(char* pText, const std::string& sTag, int iPos, int nSize);
  bool GetBeginEnd(int& iBegin, int& iEnd, const std::string& sTag) {
    return GetBeginEnd(iBegin, iEnd, sTag, m_pText, m_iPos, m_nSize);
  }
  // Content range [iBegin, iEnd) of the first element `sTag` at or after iPos.
  bool GetBeginEnd(int& iBegin, int& iEnd, const std::string& sTag, const char* pText, int iPos,
                   int nSize);

  void Free();

  // Entities for the three characters that would break the tagged form:
  // '&' -> "&amp;", '<' -> "&lt;", '>' -> "&gt;". Unescape turns exactly these
  // three back and leaves any other '&' as it is.
  static std::string Escape(const std::string& s);
  static std::string Unescape(const std::string& s);

 private:
  std::string m_sOwned;  // storage when the reader owns its text
  char* m_pText = nullptr;
  int m_iPos = 0;
  int m_nSize = 0;
  bool m_bFullFledged = false;
  bool m_bOwned = false;  // m_pText points into m_sOwned
};
