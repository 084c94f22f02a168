#pragma once
// The library's single failure channel: every failing operation throws an
// ecError whose message starts with "[Class::Operation] ".
#include <exception>
#include <string>

class ecError : public std::exception {
public:
  // Argument order: message, then the values stored in m_nAttrib4, m_nAttrib1,
  // m_nAttrib2 and m_nAttrib3. The library always passes 1, 0, -1, -1.
  ecError(const char* sMessage, int nAttrib4, int nAttrib1, int nAttrib2, int nAttrib3)
      : m_nAttrib1(nAttrib1), m_nAttrib2(nAttrib2), m_nAttrib3(nAttrib3), m_nAttrib4(nAttrib4),
        m_sMessage(sMessage ? sMessage : "") {}
  ecError(const std::string& sMessage, int nAttrib4, int nAttrib1, int nAttrib2, int nAttrib3)
      : m_nAttrib1(nAttrib1), m_nAttrib2(nAttrib2), m_nAttrib3(nAttrib3), m_nAttrib4(nAttrib4),
        m_sMessage(sMessage) {}
  // The usual throw: message with the attributes 1, 0, -1, -1.
  explicit ecError(const std::string& sMessage) : ecError(sMessage, 1, 0, -1, -1) {}
  ecError(const ecError&) = default;
  ecError& operator=(const ecError&) = default;
  ~ecError() override = default;

  const char* what() const noexcept override { return m_sMessage.c_str(); }

  int m_nAttrib1;
  int m_nAttrib2;
  int m_nAttrib3;
  int m_nAttrib4;
  std::string m_sMessage;
};
