// Reads a PDF the way its readers do, with Debian's poppler-utils (pdfinfo, pdftotext, pdftoppm)
// and qpdf: the document is written to a temporary file and each tool run on it directly (no
// shell), its standard output returned.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tests/support/pages/pixels.hpp"

namespace glimpsor::support::pages {

class PdfReader {
 public:
  explicit PdfReader(const std::string& pdf);
  ~PdfReader();
  PdfReader(const PdfReader&) = delete;
  PdfReader& operator=(const PdfReader&) = delete;

  // pdfinfo's fields ("Pages" → "5", "Tagged" → "yes", "Page size" → "595.92 x 841.92 pts (A4)").
  std::map<std::string, std::string> Info() const;
  int Pages() const;
  // The first page's size in points, as pdfinfo states it.
  double Width() const;
  double Height() const;
  // The text of page `page` (from 1), laid out as on the page.
  std::string Text(int page) const;
  // Page `page` rendered at `dpi` (72: one pixel per point).
  std::optional<Pixels> Render(int page, int dpi = 72) const;
  // The titles of the document outline's entries, in order, one a line (qpdf's JSON).
  std::string Outline() const;
  // "" when `qpdf --check` finds the file sound, else what it said.
  std::string Check() const;

 private:
  std::string dir_;
  std::string file_;
};

}  // namespace glimpsor::support::pages
