/*
 * Decides which texts the UTF-8 prefilter can judge, and for each pattern tells whether it may
 * match such a text. A pattern's rewritten conditions are compiled into a Vectorscan database of
 * their own the first time that pattern is asked about. mayMatch() fetches that entry, borrows
 * scratch space from a pool shared under a lock, and scans the text. A pattern is ruled out only
 * when some condition never matched. Any missing rewrite, refused compile or failed scan answers
 * "may match".
 */
#include "detection/utf8_prefilter.h"

#include <hs/hs.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>

#include <algorithm>
#include <optional>
#include <string>

#include "detection/vectorscan_prefilter.h"

namespace kestrune {
namespace {

// Every character whose full case folding is more than one character.
const icu::UnicodeSet& expandingCharacters() {
  // Built once and never freed. It holds each single code point that changes under case folding
  // and whose full fold has more than one code point; for example "ß" folds to "ss", which counts
  // 2.
  static const icu::UnicodeSet* characters = [] {
    auto* set = new icu::UnicodeSet();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeSet changing(u"[:Changes_When_Casefolded:]", status);
    icu::UnicodeSetIterator it(changing);
    while (U_SUCCESS(status) && it.next()) {
      if (it.isString()) {
        continue;
      }
      icu::UnicodeString folded(it.getCodepoint());
      folded.foldCase();
      if (folded.countChar32() > 1) {
        set->add(it.getCodepoint());
      }
    }
    // With all of non-ASCII in the set, applies() is true only for pure ASCII text.
    if (U_FAILURE(status)) {
      set->add(0x80, 0x10FFFF);  // nothing known: no non-ASCII text is scanned this way
    }
    set->freeze();
    return set;
  }();
  return *characters;
}

}  // namespace

bool Utf8Prefilter::applies(const icu::UnicodeString& text) {
  // The span stops at the first member of the set, so it reaches the full length only when the
  // text holds none. Empty text gives 0 == 0, which is true.
  return expandingCharacters().span(text.getBuffer(), text.length(), USET_SPAN_NOT_CONTAINED) ==
         text.length();
}

Utf8Prefilter::Utf8Prefilter(std::vector<std::shared_ptr<const icu::RegexPattern>> patterns)
    : patternList(std::move(patterns)), entries(new Entry[patternList.size()]) {}

Utf8Prefilter::~Utf8Prefilter() {
  for (hs_scratch* scratch : pool) {
    hs_free_scratch(scratch);
  }
  for (size_t i = 0; i < patternList.size(); ++i) {
    hs_free_database(entries[i].database);
  }
}

const Utf8Prefilter::Entry& Utf8Prefilter::entry(size_t index) const {
  Entry& found = entries[index];
  // call_once compiles each entry once even when several threads ask at the same time. An early
  // return leaves the database null, and mayMatch() treats that as "may match".
  std::call_once(found.compiled, [&] {
    const std::shared_ptr<const icu::RegexPattern>& regex = patternList[index];
    if (regex == nullptr) {
      return;
    }
    std::optional<AsciiPrefilterExpression> rewrite =
        utf8PrefilterExpression(regex->pattern(), regex->flags());
    if (!rewrite) {
      return;
    }
    // Every condition rules texts out on its own: one the library refuses is left out.
    std::vector<const char*> sources;
    std::vector<unsigned int> flags;
    std::vector<unsigned int> ids;
    for (const std::string& condition : rewrite->conditions) {
      ids.push_back(static_cast<unsigned int>(sources.size()));
      sources.push_back(condition.c_str());
      flags.push_back(rewrite->flags);
    }
    found.database = compileVectorscanDatabase(sources, flags, ids);
    // The compile drops refused conditions together with their ids, which can leave gaps: ids
    // 0,1,2 with 1 refused leave 0,2, and id 2 would fall outside a `met` of size 2. The database
    // is rebuilt with ids 0..n-1, and dropped if that rebuild takes out a condition from the
    // middle.
    if (found.database != nullptr && sources.size() != rewrite->conditions.size()) {
      // Ids are renumbered densely over the conditions the library took.
      std::vector<unsigned int> dense(sources.size());
      for (size_t k = 0; k < dense.size(); ++k) {
        dense[k] = static_cast<unsigned int>(k);
      }
      hs_free_database(found.database);
      found.database = compileVectorscanDatabase(sources, flags, dense);
      for (size_t k = 0; k < dense.size() && found.database != nullptr; ++k) {
        if (dense[k] != k) {
          hs_free_database(found.database);
          found.database = nullptr;
        }
      }
    }
    // Counts only the conditions that were kept, so `met` and `left` match the ids the scan
    // reports.
    found.conditions = sources.size();
  });
  return found;
}

hs_scratch* Utf8Prefilter::takeScratch(const hs_database* database) const {
  hs_scratch* scratch = nullptr;
  {
    std::lock_guard<std::mutex> guard(poolLock);
    if (!pool.empty()) {
      scratch = pool.back();
      pool.pop_back();
    }
  }
  // Grows the scratch when this database needs more than it has.
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
    hs_free_scratch(scratch);
    return nullptr;
  }
  return scratch;
}

void Utf8Prefilter::returnScratch(hs_scratch* scratch) const {
  std::lock_guard<std::mutex> guard(poolLock);
  pool.push_back(scratch);
}

bool Utf8Prefilter::mayMatch(size_t index, std::string_view text) const {
  // An index with no pattern is never ruled out.
  if (index >= patternList.size()) {
    return true;
  }
  const Entry& found = entry(index);
  if (found.database == nullptr) {
    return true;
  }
  hs_scratch* scratch = takeScratch(found.database);
  if (scratch == nullptr) {
    return true;
  }
  struct Progress {
    std::vector<uint8_t> met;
    size_t left;
  } progress{std::vector<uint8_t>(found.conditions, 0), found.conditions};
  auto onMatch = [](unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void* context) -> int {
    auto& state = *static_cast<Progress*>(context);
    // A condition that matches again is counted once. Returning 1 once none is left stops the scan
    // early, which gives HS_SCAN_TERMINATED.
    if (id < state.met.size() && state.met[id] == 0) {
      state.met[id] = 1;
      --state.left;
    }
    return state.left == 0 ? 1 : 0;
  };
  const int status = runVectorscanScan(found.database, text, scratch, onMatch, &progress);
  // The scratch goes back to the pool before the status is checked, so a failed scan does not lose
  // it.
  returnScratch(scratch);
  if (status != HS_SUCCESS && status != HS_SCAN_TERMINATED) {
    return true;
  }
  // With 2 conditions of which one matched, `left` is 1, so the pattern is ruled out.
  return progress.left == 0;
}

}  // namespace kestrune
