/*
 * Builds the set of hostnames whose traffic is intercepted. A fixed list of provider API hosts is
 * a function-local static, built once on first use. interceptedDomains copies that list and adds
 * the managed configuration's extra domains to the copy, so callers never change the shared set.
 */
#include "trust/system_proxy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "trust/managed_config.h"

namespace kestrune {

const SystemProxy::DomainSet& SystemProxy::builtinDomains() {
  static const DomainSet domains = {
      "api.openai.com",                     // OpenAI
      "api.anthropic.com",                  // Anthropic
      "api.cohere.com",                     // Cohere
      "api.mistral.ai",                     // Mistral AI
      "generativelanguage.googleapis.com",  // Google Gemini API
      "api.together.xyz",                   // Together AI
      "api.groq.com",                       // Groq
      "api.perplexity.ai",                  // Perplexity
      "api.fireworks.ai",                   // Fireworks AI
      "openrouter.ai",                      // OpenRouter (API under /api/v1)
  };
  return domains;
}

SystemProxy::DomainSet SystemProxy::interceptedDomains() {
  DomainSet domains = builtinDomains();
  for (const std::string& domain : ManagedConfig::additionalDomains()) {
    std::string lowered;
    // The root locale gives the same lowering whatever the user's locale, e.g. "LLM.Corp.Example"
    // becomes "llm.corp.example". The set then drops a managed domain that equals a built-in one.
    icu::UnicodeString::fromUTF8(domain).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    domains.insert(std::move(lowered));
  }
  return domains;
}

}  // namespace kestrune
