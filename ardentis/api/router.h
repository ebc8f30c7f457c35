#pragma once
// Route table: method + pattern ("/v1/db/:dbname/stats", "/docs/*any") -> guard + handler.
// Static segments win over ":param" segments, which win over "*any". A path that differs from a
// route of the same method only by a trailing slash is redirected (301 for GET, 307 otherwise);
// everything else that matches no route (another method included) goes to the not-found chain.
#include <boost/beast/http/verb.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/api/http.h"

namespace ardentis::api {

/// Where a route's steps run: Inline on the connection's I/O thread (only for steps that never
/// block), Worker on the worker pool (everything that touches the store, files, children...).
enum class Exec { Inline, Worker };

/// Body limits: routes that take no body or a small one (logins, everything open), and routes that
/// take lists, settings records or files from a token holder.
inline constexpr size_t kSmallBody = 64 << 10;
inline constexpr size_t kLargeBody = 16 << 20;

class Router {
 public:
  /// A step run before the handler; it stops the chain by calling ctx.abort() after answering.
  using Guard = std::function<void(Context&)>;

  /// Registers a route. Thread-safety: build the table before serving; read-only afterwards.
  /// `bodyLimit`: the largest request body the route reads (413 above it).
  void add(http::verb method, std::string_view pattern, Handler handler, Guard guard = {},
           Exec exec = Exec::Worker, size_t bodyLimit = kLargeBody);
  /// The chain for requests that match no route: `guard` first, then `handler`.
  void setNotFound(Guard guard, Handler handler, Exec exec = Exec::Worker,
                   size_t bodyLimit = kSmallBody);

  /// One request resolved against the table: cheap, run on the I/O thread to decide where the
  /// steps run.
  class Prepared {
   public:
    Exec exec() const { return exec_; }
    /// Largest body the matched route reads.
    size_t bodyLimit() const { return bodyLimit_; }
    /// Whether a guard runs before the handler.
    bool hasGuard() const;
    /// Runs the guard alone (before the body is read): the guard's reply when it refused the
    /// request, nothing when it let it through. run() then goes straight to the handler with
    /// what the guard stored.
    std::optional<Reply> runGuard();
    /// Runs the steps (guard, handler) with the recovery step around them and hands the reply to
    /// `sink`: before returning, or later from any thread when the handler deferred it.
    void run(Context::Completion sink) const;
    /// run() on the calling thread, waiting for a deferred reply.
    Reply run() const;
    /// Who sent the request, and the header lines kept beside it.
    void setConnection(std::string remoteAddress, const FieldList* extraFields) {
      remote_ = std::move(remoteAddress);
      extra_ = extraFields;
    }

   private:
    friend class Router;
    const Router* router_ = nullptr;
    const RawRequest* req_ = nullptr;
    int route_ = -1;  // index into routes_, -1 for not-found
    std::vector<std::pair<std::string, std::string>> params_;
    std::string path_, query_;
    Exec exec_ = Exec::Inline;
    size_t bodyLimit_ = kSmallBody;
    std::optional<Reply> immediate_;  // redirects and malformed targets
    std::string remote_;
    const FieldList* extra_ = nullptr;
    bool guardPassed_ = false;
    std::shared_ptr<const nlohmann::json> claims_;
    std::string userName_;
  };
  /// `req` must outlive the returned object. `peer` is the client's address (Context::peerAddress).
  Prepared prepare(const RawRequest& req, std::string peer = {}) const;

  /// Convenience: prepare + run on the calling thread.
  Reply handle(const RawRequest& req) const { return prepare(req).run(); }

  size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    enum Kind { Static = 0, Param = 1, CatchAll = 2 } kind;
    std::string text;  // static text or parameter name
  };
  struct Route {
    http::verb method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    Guard guard;
    Exec exec;
    size_t bodyLimit;
  };
  struct Match {
    int route = -1;
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match match(http::verb method, std::string_view path) const;
  Reply runSteps(const Guard& guard, const Handler& handler, Context& ctx) const;

  std::vector<Route> routes_;
  Guard notFoundGuard_;
  Handler notFoundHandler_;
  Exec notFoundExec_ = Exec::Inline;
  size_t notFoundBodyLimit_ = kSmallBody;
};

}  // namespace ardentis::api
