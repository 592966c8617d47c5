#pragma once
// The AI assistant's routes under /api/ai/, which the local service hands over for its own page:
// settings, consent and the chosen rooms, the connection test and model lists, chat and graph
// extraction jobs with their polling and cancel, the extraction estimate, and the ChatGPT sign-in.
//
// Handlers never throw: every failure is an error document ({"ok": false, "error": text}) with its
// status. They run on the service's worker threads; model calls run on job threads.

#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/provider.h"
#include "common/json.h"
#include "common/query.h"

namespace murmel {

struct AiAnswer {
  int status = 200;
  Json body;
};

// run_chat bound to a provider and a data folder.
ModelCall model_call(std::filesystem::path data_folder, ProviderConfig provider);

// nullopt when chat text may go to `kind` (Ollama on this PC, or a consent recorded for the
// provider's current origin); else the 409 document
// {ok: false, error: "consent_required", provider, label, destination, message}.
std::optional<Json> check_consent(const Json& settings, ProviderKind kind);

// The token and cost estimate of an extraction of everything not read yet: 200 {rooms, messages,
// chunks, chars, input_tokens, output_tokens, cost_usd, ok, provider, model, billing}, or 400.
AiAnswer estimate_extraction(const std::filesystem::path& data_folder);

// GET and POST of a path under /api/ai/ (the query already split and decoded; a POST body that
// is not an object reads as an empty object). Unknown paths: 404 "not_found".
AiAnswer ai_get(const std::filesystem::path& data_folder, std::string_view path,
                const QueryPairs& query);
AiAnswer ai_post(const std::filesystem::path& data_folder, std::string_view path, const Json& body);

}  // namespace murmel
