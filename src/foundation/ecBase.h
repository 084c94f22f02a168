#pragma once
// Root object of the library: state and option words, an instance type, an
// error code and a dirty flag, with a one-line tagged-text form.
#include <cstdint>
#include <ostream>

class ecXml;

class ecBase {
 public:
  // Kinds of objects; stored in the instance-type word.
  enum instanceType {
    itUndefined = 0,
    itBase = 1,
    itLabeledState = 2,
  };

  ecBase() = default;
  explicit ecBase(instanceType t) : InstanceType(static_cast<uint32_t>(t)) {}
  ecBase(const ecBase& other) { ecBase::operator=(other); }
  virtual ~ecBase() = default;

  // The words are 32 bits wide; the long accessors see them as signed
  // 32-bit values, so SetState(-1) reads back as -1.
  virtual void SetState(long n) { state = static_cast<uint32_t>(n); }
  virtual void SetOption(long n) { option = static_cast<uint32_t>(n); }
  virtual void SetInstanceType(long n) { InstanceType = static_cast<uint32_t>(n); }
  virtual void SetStateFlag(long n) { state |= static_cast<uint32_t>(n); }
  virtual void SetOptionFlag(long n) { option |= static_cast<uint32_t>(n); }
  virtual void ClearStateFlag(long n) { state &= ~static_cast<uint32_t>(n); }
  virtual void ClearOptionFlag(long n) { option &= ~static_cast<uint32_t>(n); }
  virtual long GetState() const { return AsLong(state); }
  virtual long GetOption() const { return AsLong(option); }
  virtual long GetInstanceType() const { return AsLong(InstanceType); }
  virtual void SetDirty(bool b) { bDirtyFlag = b; }
  virtual bool IsDirty() const { return bDirtyFlag; }
  virtual long GetErrorCode() const { return AsLong(ErrorCode); }
  // Copies state, option, instance type, error code and dirty flag through
  // the other object's getters. The result carries no meaning.
  virtual int operator=(const ecBase& other);
  // 1 when state, option and instance type are equal, else 0.
  virtual int operator==(const ecBase& other) const;
  int operator!=(const ecBase& other) const { return (*this == other) ? 0 : 1; }

  // One line without line end: state, option, ErrorCode, InstanceType as
  // unsigned decimal, bDirtyFlag as 0 or 1.
  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml);

 protected:
  static long AsLong(uint32_t w) { return static_cast<long>(static_cast<int32_t>(w)); }

  uint32_t state = 0;
  uint32_t option = 0;
  uint32_t ErrorCode = 0;
  uint32_t InstanceType = 0;
  bool bDirtyFlag = false;
};
