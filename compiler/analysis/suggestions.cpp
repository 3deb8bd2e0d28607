// Name suggestions ("Did you mean 'count'?") for undefined names and members: the closest name
// within an edit distance that grows with the length of the name.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>
#include <vector>

#include "runtime/errors/diag.h"

namespace tarvik::analysis {

namespace {

const char* BestSuggestion(const char* query, const std::vector<const char*>& candidates) {
    if (!query || !*query) return nullptr;
    size_t qlen = strlen(query);
    if (qlen >= 65) return nullptr;
    u32 threshold = SuggestionThreshold(u32(qlen));
    const char* best = nullptr;
    u32 best_d = threshold + 1;
    for (const char* c : candidates) {
        if (!c || !*c || strcmp(c, query) == 0) continue;
        size_t clen = strlen(c);
        if (clen >= 65) continue;
        size_t diff = clen > qlen ? clen - qlen : qlen - clen;
        if (diff > threshold) continue;
        u32 d = BoundedEditDistance(query, c, threshold);
        if (d > threshold) continue;
        if (d < best_d || (d == best_d && best && strcmp(c, best) < 0)) {
            best = c;
            best_d = d;
        }
    }
    return best;
}

std::string SuggestionText(const char* best) {
    if (!best) return "";
    char buf[128];
    snprintf(buf, sizeof buf, " Did you mean '%s'?", best);
    return buf;
}

// A suggestion only matters for a message that will be recorded.
bool SuggestionWanted(const Diagnostics* d) { return !d->Quiet() && d->ErrorCount() < MAX_RECORDED_ERRORS; }

}  // namespace

std::string SuggestName(Context* cx, const char* name) {
    if (!SuggestionWanted(cx->diagnostics)) return "";
    std::vector<const char*> names;
    for (Scope* s = cx->current; s; s = s->parent)
        for (Symbol* sym : s->order) names.push_back(sym->name);
    return SuggestionText(BestSuggestion(name, names));
}

std::string SuggestMember(Context* cx, ClassInfo* ci, const char* name) {
    if (!SuggestionWanted(cx->diagnostics)) return "";
    std::vector<const char*> names(ci->field_names.begin(), ci->field_names.end());
    for (AstNode* m : ci->methods) names.push_back(m->function.name);
    return SuggestionText(BestSuggestion(name, names));
}

}  // namespace tarvik::analysis

namespace tarvik {

u32 SuggestionThreshold(u32 length) {
    if (length < 4) return 1;
    if (length <= 8) return length / 3;
    return 3;
}

u32 BoundedEditDistance(const char* a, const char* b, u32 limit) {
    const size_t n = strlen(a), m = strlen(b);
    std::vector<u32> prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = u32(j);
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = u32(i);
        u32 row_min = cur[0];
        for (size_t j = 1; j <= m; ++j) {
            u32 cost = a[i - 1] == b[j - 1] ? 0 : 1;
            u32 v = prev[j - 1] + cost;
            if (prev[j] + 1 < v) v = prev[j] + 1;
            if (cur[j - 1] + 1 < v) v = cur[j - 1] + 1;
            cur[j] = v;
            if (v < row_min) row_min = v;
        }
        if (row_min > limit) return limit + 1;
        std::swap(prev, cur);
    }
    return prev[m] > limit ? limit + 1 : prev[m];
}

}  // namespace tarvik
