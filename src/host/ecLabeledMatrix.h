#pragma once
// A matrix whose rows (channels) carry labelled states.
#include <vector>

#include "foundation/ecLabeledState.h"
#include "host/ecMatrix.h"

template <class T>
class ecLabeledMatrix : public ecMatrix<T> {
 public:
  ecLabeledMatrix() = default;
  // (rows, columns, 0, 0, true) as for ecMatrix; every row gets an empty label.
  ecLabeledMatrix(int nRows, int nCols, int a = 0, int b = 0, bool c = true)
      : ecMatrix<T>(nRows, nCols, a, b, c),
        m_vRowState(static_cast<std::size_t>(nRows > 0 ? nRows : 0)) {}

  // Resizes the data; the row labels are kept for rows that remain.
  void resize(int nRows, int nCols, int a = 0, int b = 0) {
    ecMatrix<T>::resize(nRows, nCols, a, b);
    m_vRowState.resize(static_cast<std::size_t>(nRows > 0 ? nRows : 0));
  }
  // Removes row i and its label; later rows move up.
  void DeleteRow(int i) {
    if (i < 0 || i >= this->nrow()) return;
    ecMatrix<T>::DeleteRow(i);
    m_vRowState.erase(m_vRowState.begin() + i);
  }
  ecLabeledState GetRowLabeledState(int i) const {
    return m_vRowState.at(static_cast<std::size_t>(i));
  }
  void SetRowLabeledState(int i, const ecLabeledState& s) {
    m_vRowState.at(static_cast<std::size_t>(i)) = s;
  }

 private:
  std::vector<ecLabeledState> m_vRowState;
};
