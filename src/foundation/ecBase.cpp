/*
 * Copies, compares and serialises the object's four words and its dirty flag. Copying and
 * comparing ask the other object through its virtual getters, so a derived override takes part,
 * while the text form uses the members directly. ReadXml finds its tags by name, so their order in
 * the text is free.
 */
#include "foundation/ecBase.h"

#include "foundation/ecXml.h"

int ecBase::operator=(const ecBase& other) {
  // Read everything first, so that assigning an object to itself is harmless.
  const long nState = other.GetState();
  const long nOption = other.GetOption();
  const long nInstanceType = other.GetInstanceType();
  const long nErrorCode = other.GetErrorCode();
  const bool bDirty = other.IsDirty();
  state = static_cast<uint32_t>(nState);
  option = static_cast<uint32_t>(nOption);
  InstanceType = static_cast<uint32_t>(nInstanceType);
  ErrorCode = static_cast<uint32_t>(nErrorCode);
  bDirtyFlag = bDirty;
  return 1;
}

int ecBase::operator==(const ecBase& other) const {
  if (GetState() != other.GetState()) return 0;
  if (GetOption() != other.GetOption()) return 0;
  if (GetInstanceType() != other.GetInstanceType()) return 0;
  return 1;
}

bool ecBase::WriteXml(std::ostream& os) const {
  os << "<state>" << state << "</state>"
     << "<option>" << option << "</option>"
     << "<ErrorCode>" << ErrorCode << "</ErrorCode>"
     << "<InstanceType>" << InstanceType << "</InstanceType>"
     << "<bDirtyFlag>" << (bDirtyFlag ? 1 : 0) << "</bDirtyFlag>";
  return true;
}

bool ecBase::ReadXml(ecXml& xml) {
  // A missing or unreadable tag gives 0, not the old value. A word written as 4294967295 comes
  // back from GetInt as -1, and the cast restores the same 32 bits.
  state = static_cast<uint32_t>(xml.GetInt("state"));
  option = static_cast<uint32_t>(xml.GetInt("option"));
  ErrorCode = static_cast<uint32_t>(xml.GetInt("ErrorCode"));
  InstanceType = static_cast<uint32_t>(xml.GetInt("InstanceType"));
  bDirtyFlag = xml.GetBool("bDirtyFlag");
  return true;
}
