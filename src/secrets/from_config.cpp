/*
 * Maps each stored form of token access to its run-time source by visiting the variant; no secret
 * is read here.
 */
#include "secrets/from_config.h"

namespace tolvane::secrets {

SecretSource secret_source_from_config(const config::SecretAccessFileConfig& access, std::string user_name) {
  // There is no catch-all overload, so a new form does not compile until it is handled here.
  struct Convert {
    // Held by reference so that the const call operator can still move the name out.
    std::string& user_name;
    SecretSource operator()(const config::KeychainConfig& c) const {
      return {SecretSource::Keychain{c.entry_name, std::move(user_name)}};
    }
    SecretSource operator()(const config::CommandConfig& c) const {
      return {SecretSource::Command{c.executable, c.args}};
    }
    SecretSource operator()(const config::EnvironmentVariableConfig& c) const {
      return {SecretSource::EnvironmentVariable{c.name}};
    }
  };
  return std::visit(Convert{user_name}, access);
}

}  // namespace tolvane::secrets
