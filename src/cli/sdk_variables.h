#ifndef KESTRUNE_CLI_SDK_VARIABLES_H_
#define KESTRUNE_CLI_SDK_VARIABLES_H_

#include <string>
#include <vector>

namespace kestrune::cli {

// One environment variable an official AI SDK reads its base URL from, set to the route
// of the proxy's base-URL endpoint for that provider (see proxy/endpoint_routes.h).
struct SdkVariable {
  std::string name;
  std::string value;
};

// The base-URL variables for a proxy on 127.0.0.1:`port`, in a fixed order:
// OPENAI_BASE_URL, ANTHROPIC_BASE_URL, GROQ_BASE_URL, TOGETHER_BASE_URL, CO_API_URL and
// GOOGLE_GEMINI_BASE_URL. Each value carries the path the SDK's own default has (for
// example "/v1" for OpenAI), so the SDK's request paths land on the same host paths.
std::vector<SdkVariable> sdkBaseUrlVariables(int port);

}  // namespace kestrune::cli

#endif  // KESTRUNE_CLI_SDK_VARIABLES_H_
