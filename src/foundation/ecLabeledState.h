#pragma once
// The record that describes one row (channel) of a labelled matrix: the base
// object's words plus a label and a physical unit.
#include <ostream>
#include <string>
#include <utility>

#include "foundation/ecBase.h"

class ecLabeledState : public ecBase {
 public:
  ecLabeledState() = default;
  ecLabeledState(const ecLabeledState& other) : ecBase() { ecLabeledState::operator=(other); }
  ~ecLabeledState() override = default;

  virtual void SetLabel(std::string s) { m_sLabel = std::move(s); }
  virtual std::string GetLabel() const { return m_sLabel; }
  virtual void SetDataUnit(std::string s) { m_sDataUnit = std::move(s); }
  virtual std::string GetDataUnit() const { return m_sDataUnit; }
  virtual void SetUseDataUnit(bool b) { m_bUseDataUnit = b; }
  virtual bool UseDataUnit() const { return m_bUseDataUnit; }
  virtual void SetUseSIPrefix(bool b) { m_bUseSIPrefix = b; }
  virtual bool UseSIPrefix() const { return m_bUseSIPrefix; }

  using ecBase::operator=;
  using ecBase::operator==;
  using ecBase::operator!=;
  // Copies the base words, then label, unit and the two flags.
  virtual int operator=(const ecLabeledState& other);
  // 1 when state, option, label, unit and both flags are equal; instance
  // type, error code and dirty flag are not compared.
  virtual int operator==(const ecLabeledState& other) const;
  int operator!=(const ecLabeledState& other) const { return (*this == other) ? 0 : 1; }

  // One <item>...</item> line. '<', '>' and '&' in label and unit are written
  // as entities so that the item stays readable; other text is unchanged.
  bool WriteXml(std::ostream& os) const;
  // Reads the next <item> of the reader; absent unit or flags keep their values.
  bool ReadXml(ecXml& xml);

 protected:
  std::string m_sLabel;
  std::string m_sDataUnit;
  bool m_bUseDataUnit = false;
  bool m_bUseSIPrefix = false;
};
