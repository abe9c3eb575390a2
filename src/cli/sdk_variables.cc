#include "cli/sdk_variables.h"

#include <string_view>

#include "proxy/endpoint_routes.h"

namespace kestrune::cli {
namespace {

struct SdkDefault {
  const char* variable;
  std::string_view host;
  const char* path;  // the path part of the SDK's default base URL
};

// The variable each SDK reads, and its default base URL's host and path:
// OpenAI (Python, Node): https://api.openai.com/v1; Anthropic: https://api.anthropic.com;
// Groq: https://api.groq.com; Together: https://api.together.xyz/v1; Cohere (Python):
// https://api.cohere.com; Google Gen AI and the Gemini CLI:
// https://generativelanguage.googleapis.com.
constexpr SdkDefault kDefaults[] = {
    {"OPENAI_BASE_URL", "api.openai.com", "/v1"},
    {"ANTHROPIC_BASE_URL", "api.anthropic.com", ""},
    {"GROQ_BASE_URL", "api.groq.com", ""},
    {"TOGETHER_BASE_URL", "api.together.xyz", "/v1"},
    {"CO_API_URL", "api.cohere.com", ""},
    {"GOOGLE_GEMINI_BASE_URL", "generativelanguage.googleapis.com", ""},
};

}  // namespace

std::vector<SdkVariable> sdkBaseUrlVariables(int port) {
  std::vector<SdkVariable> variables;
  for (const SdkDefault& entry : kDefaults) {
    std::optional<std::string_view> prefix = endpointPrefixFor(entry.host);
    if (!prefix)
      continue;  // every entry has one; a route renamed without this table stays unset
    variables.push_back({entry.variable, "http://127.0.0.1:" + std::to_string(port) + "/" +
                                             std::string(*prefix) + entry.path});
  }
  return variables;
}

}  // namespace kestrune::cli
