/*
 * Copies, compares and serialises a label, a unit and two flags on top of the base words. WriteXml
 * puts one item on a line, and ReadXml takes the next item from a reader, so calling it repeatedly
 * on the same reader walks through a list of them. Of the base words only the state is part of the
 * text.
 */
#include "foundation/ecLabeledState.h"

#include "foundation/ecXml.h"

int ecLabeledState::operator=(const ecLabeledState& other) {
  ecBase::operator=(other);
  // Copies first: assigning an object to itself must not lose its strings.
  std::string sLabel = other.GetLabel();
  std::string sUnit = other.GetDataUnit();
  const bool bUseUnit = other.UseDataUnit();
  const bool bUseSI = other.UseSIPrefix();
  m_sLabel = std::move(sLabel);
  m_sDataUnit = std::move(sUnit);
  m_bUseDataUnit = bUseUnit;
  m_bUseSIPrefix = bUseSI;
  return 1;
}

int ecLabeledState::operator==(const ecLabeledState& other) const {
  if (GetState() != other.GetState()) return 0;
  if (GetOption() != other.GetOption()) return 0;
  if (GetLabel() != other.GetLabel()) return 0;
  if (GetDataUnit() != other.GetDataUnit()) return 0;
  if (UseDataUnit() != other.UseDataUnit()) return 0;
  if (UseSIPrefix() != other.UseSIPrefix()) return 0;
  return 1;
}

bool ecLabeledState::WriteXml(std::ostream& os) const {
  os << "<item>"
     << "<l>" << ecXml::Escape(m_sLabel) << "</l>"
     << "<s>" << state << "</s>"
     << "<DataUnit>" << ecXml::Escape(m_sDataUnit) << "</DataUnit>"
     << "<UseDataUnit>" << (m_bUseDataUnit ? 1 : 0) << "</UseDataUnit>"
     << "<UseSIPrefix>" << (m_bUseSIPrefix ? 1 : 0) << "</UseSIPrefix>"
     << "</item>" << '\n';
  return true;
}

bool ecLabeledState::ReadXml(ecXml& xml) {
  // Sub moves the caller's reader past this item and returns a separate reader over its content,
  // so the lookups below cannot pick up tags of a later item.
  ecXml item = xml.Sub("item");
  m_sLabel = ecXml::Unescape(item.CharacterData("l"));
  state = static_cast<uint32_t>(item.GetInt("s"));
  // The test matters because a lookup of an absent tag would return a default and overwrite the
  // present value.
  if (item.TagExists("DataUnit")) m_sDataUnit = ecXml::Unescape(item.CharacterData("DataUnit"));
  if (item.TagExists("UseDataUnit")) m_bUseDataUnit = item.GetBool("UseDataUnit");
  if (item.TagExists("UseSIPrefix")) m_bUseSIPrefix = item.GetBool("UseSIPrefix");
  item.Free();
  return true;
}
