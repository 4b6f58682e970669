// The failures of the search index that its owner tells apart.
#pragma once

#include <stdexcept>

namespace search {

// The saved index is not whole, or not of this version: it is built again.
class TIndexFileDamaged : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A database this index cannot follow: it gives up and the searches take the LIKE path.
class TIndexUnsupported : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace search
