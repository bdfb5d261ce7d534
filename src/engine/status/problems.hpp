// The site problems catalogue: short tags that say what is wrong with a site in terms a
// customer understands, each with a label, what it means, what to do and whose business it
// is ("site", "host" or "registrar"). The catalogue is fixed and its order sets every order of
// tags: a site's tags are always kept in it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrane::engine {

struct ProblemHelp {
  std::string Label;  // "label"
  std::string Means;  // "means"
  std::string Do;     // "do"
  std::string Whose;  // "whose"
};

struct ProblemEntry {
  std::string Tag;  // "tag"
  std::string Label;
  std::string Means;
  std::string Do;
  std::string Whose;
};

// Every entry of the catalogue, in catalogue order.
std::vector<ProblemEntry> ProblemCatalogue();
// Tag → help, and tag → label (the console's filters and tags).
const std::map<std::string, ProblemHelp>& problemHelpByTag();
const std::map<std::string, std::string>& problemLabels();
// Orders tags by their catalogue position, unknown tags after the last; stable.
void sortProblems(std::vector<std::string>& tags);

}  // namespace kestrane::engine
