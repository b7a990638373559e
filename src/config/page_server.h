#pragma once

#include <map>
#include <string>
#include <string_view>

#include "host/http.h"

// The local origin's answers: the embedded pages under the application's content security policy.
namespace kestrovia::config {

// Directive name -> its sources, separated by one blank.
const std::map<std::string, std::string>& content_security_policy();

// The policy sent with every page: `script-src` also admits each embedded script file by its hash.
std::string csp_header_for_page();

// Answers one request of the local origin. `path` is the URL's path without its query; a name that is not in the
// table falls back to name.html, name/index.html and finally the studio's page, so every request gets a page.
host::HttpResponse serve_page(std::string_view path);

}  // namespace kestrovia::config
