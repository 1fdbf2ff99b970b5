/*
 * Turns the route rows into a list of path templates once, then answers each request by matching
 * its path against that list. A request goes from `handle` to `route`, which calls `match` for the
 * path, `find` for the method, then the layers, and at last `run`, which decodes the path
 * parameters and awaits the handler. `body_limit` repeats the same match from the head alone, so
 * both agree on the route. What `build_router` checks is relied on later: `route` dereferences a
 * protected row's scope and calls two of the layers without testing them.
 */
#include "gateway/routes/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "util/split.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

// The leading "/" is checked by the caller; "/" alone is one empty segment.
std::vector<std::string_view> split_segments(std::string_view path) {
  // The result holds views into `path`, whose text must outlive them. Empty segments count, so
  // "/a/" has two segments and does not match a template "/a".
  return util::split_keeping_empty(path.substr(1), '/');
}

bool is_param(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// HEAD shares the GET row; `handle` drops the body afterwards. A verb without a mapping, such as
// OPTIONS, gives none and ends as 405 on a known path.
std::optional<Method> method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
    case http::verb::head: return Method::Get;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    case http::verb::patch: return Method::Patch;
    case http::verb::delete_: return Method::Delete;
    default: return std::nullopt;
  }
}

struct BoundMethod {
  Method method;
  // Empty just for rows of a public path; `build_router` refuses a path that mixes the two kinds.
  std::optional<Scope> scope;
  bool streams_body = false;
  Handler handler;
};

// `path` and `segments` are views into the row's path text, so that text has to live as long as
// the router.
struct PathEntry {
  std::string_view path;
  std::vector<std::string_view> segments;
  bool is_public = false;
  std::vector<BoundMethod> methods;  // in row order

  std::string allow() const {
    std::string out;
    for (const auto& m : methods) {
      if (!out.empty()) out += ",";
      out += method_text(m.method);
      if (m.method == Method::Get) out += ",HEAD";
    }
    return out;
  }
  // At most one element can match, because `build_router` refuses a second row of one method and
  // path.
  const BoundMethod* find(Method method) const {
    for (const auto& m : methods) {
      if (m.method == method) return &m;
    }
    return nullptr;
  }
};

// The values are owned copies, still percent-encoded, so they can be moved into `run`
// independently of the request target.
struct Match {
  const PathEntry* entry = nullptr;
  std::vector<std::pair<std::string, std::string>> raw_params;
};

}  // namespace

struct Router::Impl {
  GatewayState state;
  RouterLayers layers;
  std::vector<PathEntry> entries;

  // The entry whose template matches; among several, the one whose first differing segment is static.
  Match match(std::string_view path) const {
    Match best;
    // Covers targets such as "*", and keeps the precondition of `split_segments`.
    if (path.empty() || path.front() != '/') return best;
    const auto segments = split_segments(path);
    std::vector<bool> best_shape;
    for (const auto& entry : entries) {
      if (entry.segments.size() != segments.size()) continue;
      bool ok = true;
      std::vector<bool> shape;  // true where the template is static
      for (std::size_t i = 0; i < segments.size() && ok; ++i) {
        const auto& t = entry.segments[i];
        if (is_param(t)) {
          // A parameter needs text: "/m/" does not match "/m/:id".
          ok = !segments[i].empty();
          shape.push_back(false);
        } else {
          ok = t == segments[i];
          shape.push_back(true);
        }
      }
      if (!ok) continue;
      // False sorts before true, so the greater shape is static earlier. For "/m/live", "/m/:id"
      // has shape {true, false} and "/m/live" has {true, true}: the second wins whatever the row
      // order. Equal shapes keep the entry declared first.
      if (best.entry == nullptr || std::lexicographical_compare(best_shape.begin(), best_shape.end(), shape.begin(),
                                                                shape.end())) {
        best.entry = &entry;
        best_shape = std::move(shape);
      }
    }
    if (best.entry != nullptr) {
      for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& t = best.entry->segments[i];
        if (is_param(t)) best.raw_params.emplace_back(std::string(t.substr(1)), std::string(segments[i]));
      }
    }
    return best;
  }

  // The method's handler with its path parameters decoded; the handler's error as the JSON error body.
  shell::Task<GatewayResponse> run(const BoundMethod& bound, GatewayRequest request,
                                   std::vector<std::pair<std::string, std::string>> raw_params) const {
    // The handler gets a reference to this context, which lives in the coroutine frame until the
    // handler has finished.
    RequestContext context{state, std::move(request), {}};
    for (auto& [name, raw] : raw_params) {
      // Decoding comes after the split, so an encoded slash stays inside its parameter: "a%2Fb" is
      // one segment and becomes "a/b".
      std::string decoded = util::percent_decode(raw);
      if (!util::is_valid_utf8(decoded)) {
        co_return text_response(http::status::bad_request,
                                fmt::format("Invalid URL: the path parameter `{}` is not valid UTF-8", name));
      }
      // A blank id names nothing: not found, never a failure of the look-up.
      if (decoded.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        co_return to_response(GatewayError::not_found());
      }
      context.path_params.emplace_back(std::move(name), std::move(decoded));
    }
    HandlerResult result = co_await bound.handler(context);
    if (!result) co_return to_response(std::move(result.error()));
    co_return std::move(*result);
  }

  static GatewayResponse method_not_allowed(const PathEntry& entry) {
    GatewayResponse response = empty_response(http::status::method_not_allowed);
    response.message.set(http::field::allow, entry.allow());
    return response;
  }

  shell::Task<GatewayResponse> route(GatewayRequest request) const {
    // This slot may be empty and is tested; `authenticate` and `check_scope` are filled by
    // `build_router`. A refusal here is not audited.
    if (layers.hardening) {
      if (auto refused = layers.hardening(state, request)) co_return to_response(std::move(*refused));
    }
    const std::string target(to_std(request.head.target()));
    // Without a "?", `find` gives npos and the whole target is the path; "/m/1?x=2" gives "/m/1".
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    Match found = match(path);
    const std::optional<Method> method = method_of(request.head.method());
    // Null has two causes, an unknown path or a method without a row; `found.entry` tells them
    // apart below.
    const BoundMethod* bound = found.entry != nullptr && method ? found.entry->find(*method) : nullptr;

    // Public paths leave here, 405 included, without authentication, scope check or audit.
    if (found.entry != nullptr && found.entry->is_public) {
      if (bound == nullptr) co_return method_not_allowed(*found.entry);
      co_return co_await run(*bound, std::move(request), std::move(found.raw_params));
    }

    // Runs before the 404, so a caller without a valid credential gets the same kind of refusal
    // for an unknown path as for a protected one.
    auto credential = co_await layers.authenticate(state, request);
    if (!credential) co_return to_response(std::move(credential.error()));
    request.auth = std::move(*credential);
    if (found.entry == nullptr) co_return empty_response(http::status::not_found);

    GatewayResponse response;
    // Without a row there is no scope to compare, so 405 comes first; it still reaches the audit
    // below, as a scope refusal does.
    if (bound == nullptr) {
      response = method_not_allowed(*found.entry);
    } else if (auto refused = layers.check_scope(*bound->scope, *request.auth, request)) {
      response = to_response(std::move(*refused));
    } else {
      // The audit layer reads the request after the handler consumed it: keep its head and credential.
      GatewayRequest seen{request.head, nullptr, request.peer, request.auth};
      response = co_await run(*bound, std::move(request), std::move(found.raw_params));
      request = std::move(seen);
    }
    if (layers.audit) co_await layers.audit(state, request, response);
    co_return response;
  }
};

shell::Task<GatewayResponse> Router::handle(GatewayRequest request) const {
  // Read before the request is moved into `route`.
  const bool head = request.head.method() == http::verb::head;
  GatewayResponse response = co_await impl_->route(std::move(request));
  if (head) response.message.body().clear();  // Content-Length stays that of the GET answer
  co_return response;
}

// Works before the body is read and without authentication. An unknown path or a method without a
// row falls back to BODY_LIMIT.
std::optional<std::size_t> Router::body_limit(const http::request_header<>& head) const {
  const std::string target(to_std(head.target()));
  Match found = impl_->match(std::string_view(target).substr(0, target.find('?')));
  if (found.entry != nullptr) {
    if (auto method = method_of(head.method())) {
      if (const auto* bound = found.entry->find(*method); bound != nullptr && bound->streams_body) {
        return std::nullopt;
      }
    }
  }
  return BODY_LIMIT;
}

util::Result<Router> build_router(GatewayState state, RouterLayers layers, const std::vector<RouteRow>& rows) {
  auto impl = std::make_shared<Router::Impl>();
  impl->state = std::move(state);
  // An empty slot is replaced by a refusal, so a router built without authentication closes its
  // protected paths instead of opening them.
  if (!layers.authenticate) {
    layers.authenticate = [](const GatewayState&,
                             const GatewayRequest&) -> shell::Task<std::expected<AuthContext, GatewayError>> {
      co_return std::unexpected(GatewayError::unauthorized());
    };
  }
  if (!layers.check_scope) {
    layers.check_scope = [](Scope scope, const AuthContext& caller,
                            const GatewayRequest&) -> std::optional<GatewayError> {
      if (!scope_satisfied(caller.scopes, scope)) return GatewayError::insufficient_scope();
      return std::nullopt;
    };
  }
  impl->layers = std::move(layers);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RouteRow& row = rows[i];
    // Has to precede `split_segments`, which drops the first character unseen.
    if (row.path.empty() || row.path.front() != '/') {
      return util::fail(fmt::format("route row {}: path `{}` does not begin with `/`", i, row.path));
    }
    if (row.build == nullptr) return util::fail(fmt::format("route row {}: no handler builder", i));
    const bool is_public = !row.scope.has_value();
    // Entries are joined by exact template text: "/m/:id" and "/m/:name" stay separate entries.
    auto entry = std::find_if(impl->entries.begin(), impl->entries.end(),
                              [&](const PathEntry& e) { return e.path == row.path; });
    if (entry == impl->entries.end()) {
      impl->entries.push_back(PathEntry{row.path, split_segments(row.path), is_public, {}});
      // `push_back` may reallocate and invalidate the old iterator, so it is taken anew.
      entry = std::prev(impl->entries.end());
    } else if (entry->is_public != is_public) {
      return util::fail(fmt::format("route row {}: `{}` mixes public and protected methods", i, row.path));
    }
    if (entry->find(row.method) != nullptr) {
      return util::fail(fmt::format("route row {}: {} {} is declared twice", i, method_text(row.method), row.path));
    }
    MethodRoute route = row.build(row.method);
    entry->methods.push_back(BoundMethod{row.method, row.scope,
                                         row.request_body.kind == RequestBodyKind::Kind::Raw,
                                         std::move(route.handler)});
  }
  Router router;
  router.impl_ = std::move(impl);
  return router;
}

}  // namespace corvane::gateway
