/*
 * Resolves the local container behind a connection by racing two coroutines, each of which puts
 * one proxyResult on its own one-slot queue. Callback reads both queues under one time limit,
 * forgives the first ordinary error, and closes the shared done signal when it leaves the race.
 * The slow path is a chain of steps that hand back either a value or the finished result to end
 * with, so a failure anywhere travels up unchanged. Done is checked between steps and passed into
 * the socket look-up, which lets a losing path stop early. System look-ups that may block run
 * through base::Blocking, keeping the executor free.
 */
#include "agent/source_resolution.h"

#include <fmt/format.h>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

std::string notBuilt(std::string_view what) { return fmt::format("{} is not built yet", what); }

// Container and link stay null and `closed` stays false; a caller reporting a closed connection
// sets that flag afterwards.
proxyResult failed(std::string message) {
  proxyResult r;
  r.err = base::Error(std::move(message));
  return r;
}

proxyResult failed(base::Error e) {
  proxyResult r;
  r.err = std::move(e);
  return r;
}

}  // namespace

// The elapsed times use the same clock as the After timers, so with a manual clock both move
// together.
std::chrono::steady_clock::time_point SourceResolver::now() const {
  return l_.clock ? l_.clock->Now() : std::chrono::steady_clock::now();
}

base::Task<SourceResolution> SourceResolver::Callback(std::string tuple, std::string conn_id) {
  SourceResolution out;
  const size_t slash = tuple.find('/');
  if (tuple.find(':') == std::string::npos || slash == std::string::npos ||
      tuple.find('/', slash + 1) != std::string::npos) {
    out.result = failed(fmt::format("invalid addrTuple {}", tuple));
    co_return out;
  }
  std::string src = tuple.substr(0, slash);
  std::string dst = tuple.substr(slash + 1);
  auto host = topology::SplitHostPort(src);
  if (!host) {
    out.result = failed(host.error());
    co_return out;
  }
  // A remote source is not an error: the result stays empty and `local` false, and neither path is
  // started. A missing host_ip look-up ends the same way.
  if (!l_.host_ip || !l_.host_ip(host->host)) co_return out;
  out.local = true;

  // Taken before either path starts, so the logged time of the slow path includes its delay: 20 ms
  // of work after a 100 ms wait is logged as 120 ms.
  const auto start = now();
  // Nothing is ever sent on this queue; closing it is the signal, which both paths can observe at
  // once and as often as they like.
  auto done = std::make_shared<DoneSignal>(0);
  // One slot is enough because a path sends at most one result, so TrySend succeeds even when
  // nobody reads any more. Shared ownership keeps the queues alive for a path that finishes after
  // this call has returned.
  auto fast = std::make_shared<ResultQueue>(1);
  auto slow = std::make_shared<ResultQueue>(1);
  auto ex = co_await base::asio::this_coro::executor;
  // Strings and queues are captured by value because the task may outlast this frame. `this` is a
  // bare pointer, so the resolver must outlive both paths.
  base::Spawn(ex, "source fast path", [this, fast, done, tuple, conn_id]() -> base::Task<void> {
    co_await fastpath(fast, done, tuple, conn_id);
  });
  base::Spawn(ex, "source slow path", [this, slow, done, src, dst, conn_id]() -> base::Task<void> {
    // A call that ends before the delay never starts the slow path.
    base::RecvCase<bool> ended(*done);
    // The delay runs in full even when the fast path fails early: an error after 5 ms still leaves
    // the slow path to start at 100 ms.
    base::After delay(l_.slow_path_delay, l_.clock);
    if (co_await base::Select(ended, delay) == 0) co_return;
    co_await slowpath(slow, done, src, dst, conn_id);
  });

  // Created outside the loop so that the limit covers the whole call; inside, it would start
  // afresh after the first error.
  base::After limit(l_.limit, l_.clock);
  bool had_error = false;
  for (;;) {
    base::RecvCase<proxyResult> f(*fast);
    base::RecvCase<proxyResult> s(*slow);
    const size_t fired = co_await base::Select(f, s, limit);
    // Select returns the position of the case that fired, so 2 is the limit. An earlier error from
    // one path is then only in the log, and the caller gets the timeout.
    if (fired == 2) {
      out.result = failed(
          base::Error(fmt::format("both slow path and fast path timed out in resolving {}", tuple),
                      base::ErrorKind::kTimeout));
      break;
    }
    const char* path = fired == 0 ? "fast" : "slow";
    proxyResult r = std::move(fired == 0 ? *f.value : *s.value);
    const std::string took = base::GoDuration(now() - start);
    // Only the first error is forgiven. If the fast path reports "link not found" and the slow
    // path then fails as well, the slow path's error is what the caller receives.
    if (r.err && !had_error) {
      log::Warn("PROXY [{}] {} path err in {} for {}: {}", conn_id, path, took, tuple,
                r.err->message());
      // A closed connection cannot be resolved by the other path either, so this error ends the
      // race at once.
      if (r.closed) {
        out.result = failed(std::move(*r.err));
        out.result.closed = true;
        break;
      }
      had_error = true;
      continue;
    }
    // A result without error, or the second one whatever it holds.
    log::Info("PROXY [{}] {} path done in {} for {}", conn_id, path, took, tuple);
    out.result = std::move(r);
    break;
  }
  // Each way out of the loop comes through here. Without it a fast path waiting for its link would
  // stay suspended, and a running socket look-up would not be told to stop.
  done->Close();
  co_return out;
}

// Works in two stages on one loop: the link id arrives first, and only then is the link's source
// asked for. The inner coroutine gives its many exits a single place where the result is sent.
base::Task<void> SourceResolver::fastpath(std::shared_ptr<ResultQueue> out,
                                          std::shared_ptr<DoneSignal> done, std::string tuple,
                                          std::string conn_id) {
  const auto start = now();
  auto result = [&]() -> base::Task<proxyResult> {
    if (tuple.find(':') == std::string::npos || tuple.find('/') == std::string::npos) {
      co_return failed(fmt::format("invalid addrTuple {}", tuple));
    }
    if (!l_.link_by_tuple) co_return failed(notBuilt("the link look-up by address tuple"));
    // The queues are shared with the look-ups, which may answer long after the request, even once
    // this path has gone.
    auto links = std::make_shared<base::Queue<uint64_t>>(1);
    auto sources = std::make_shared<base::Queue<std::string>>(1);
    if (auto asked = l_.link_by_tuple(links, tuple); !asked) co_return failed(asked.error());
    for (;;) {
      base::RecvCase<bool> ended(*done);
      base::RecvCase<uint64_t> link(*links);
      base::RecvCase<std::string> source(*sources);
      const size_t fired = co_await base::Select(ended, link, source);
      // Done is raised only after Callback has stopped reading, so this empty result is never
      // mistaken for a success.
      if (fired == 0) co_return proxyResult{};
      const std::string took = base::GoDuration(now() - start);
      if (fired == 1) {
        // closed() is tested first because a closed queue has no value to read. Link id 0 means
        // that no link was found.
        if (link.closed() || *link.value == 0) co_return failed("link not found");
        log::Info("PROXY fast path found link {:016x} for {} in time {}", *link.value, tuple, took);
        if (!l_.src_id) co_return failed(notBuilt("the link's source look-up"));
        l_.src_id(sources, *link.value);
        // Back to waiting, now for the source queue; done stays among the cases, so this stage can
        // be interrupted too.
        continue;
      }
      if (source.closed() || source.value->empty()) co_return failed("link not found");
      log::Info("PROXY [{}] fast path found source container ID={} for {} in time {}", conn_id,
                *source.value, tuple, took);
      topology::ContainerPtr c = l_.container_by_id ? l_.container_by_id(*source.value) : nullptr;
      if (!c) co_return failed("container not found");
      proxyResult r;
      r.container = std::move(c);
      co_return r;
    }
  };
  proxyResult r = co_await result();
  out->TrySend(std::move(r));
}

base::Task<void> SourceResolver::slowpath(std::shared_ptr<ResultQueue> out,
                                          std::shared_ptr<DoneSignal> done, std::string src,
                                          std::string dst, std::string conn_id) {
  // Progress lines are gathered during the steps and written after the result is sent, so logging
  // them does not hold up the answer. They are logged even when a later step failed.
  std::vector<std::string> notes;
  proxyResult r = co_await slowSteps(done, src, dst, conn_id, notes);
  out->TrySend(std::move(r));
  for (const auto& note : notes) log::Info("PROXY [{}] slow path {}", conn_id, note);
}

// Runs from socket owner to namespaces to container. Each step's error is already a complete
// proxyResult and is returned as it is.
base::Task<proxyResult> SourceResolver::slowSteps(const std::shared_ptr<DoneSignal>& done,
                                                  const std::string& src, const std::string& dst,
                                                  const std::string& conn_id,
                                                  std::vector<std::string>& notes) {
  const std::string tuple = src + "/" + dst;
  if (done->closed()) co_return proxyResult{};
  auto pids = co_await socketOwners(done, src, dst, tuple, conn_id);
  if (!pids) co_return std::move(pids.error());
  // front() is valid because socketOwners turns an empty list into an error.
  const int32_t pid = pids->front();
  notes.push_back(fmt::format("matched pid={} for {}", pid, tuple));

  if (done->closed()) co_return proxyResult{};
  if (!l_.tgid_namespaces) co_return failed(notBuilt("the namespace look-up"));
  // Capturing by reference works here since this coroutine stays suspended, with its frame intact,
  // until the blocking call returns.
  topology::NamespaceRead ns = co_await base::Blocking([&] { return l_.tgid_namespaces(pid); });
  if (!ns.status) {
    log::Error("PROXY [{}] slow path failed to find namespace for pid {}: {}", conn_id, pid,
               ns.status.error().message());
    co_return failed(ns.status.error());
  }
  const topology::NamespaceTuple init = l_.init_ns ? l_.init_ns() : topology::NamespaceTuple{};
  // For a process in its own namespaces these identify the container directly, so neither
  // ancestors nor process containers are consulted.
  if (!(ns.tuple == init)) co_return namespaceContainer(ns.tuple, conn_id);

  // A host process: its container is that of the ancestor that defines its service.
  if (done->closed()) co_return proxyResult{};
  auto super = co_await serviceAncestor(done, pid, tuple, conn_id, notes);
  if (!super) co_return std::move(super.error());
  if (done->closed()) co_return proxyResult{};
  // The ancestor comes first and the process is the fallback: process 42 under ancestor 40 gives
  // {40, 42}, while a process that is its own ancestor is listed once.
  std::vector<int32_t> candidates{super->tgid};
  if (pid != super->tgid) candidates.push_back(pid);
  auto found = co_await processContainer(candidates, init, conn_id);
  if (!found) co_return std::move(found.error());
  // Must come before the move below, which empties found.container. It is awaited, so its time
  // counts towards the call's limit.
  co_await reportProcessContainer(*found, super->labels, pid, conn_id);
  proxyResult r;
  r.container = std::move(found->container);
  // A failed ancestor look-up does not discard the container: the result can carry both. Callback
  // treats such a result as an error if it comes first.
  r.err = std::move(super->error);
  co_return r;
}

// A look-up that saw the done signal stops with an error; the path then ends quietly.
base::Task<base::Result<std::vector<int32_t>>> SourceResolver::findMatch(
    const std::shared_ptr<DoneSignal>& done, const std::string& from, const std::string& dst) {
  if (!l_.find_match) co_return base::Fail(notBuilt("the socket owner look-up"));
  // Polled by the look-up while it runs on the blocking pool; the copied shared_ptr keeps the
  // signal alive for it.
  std::function<bool()> stop = [done] { return done->closed(); };
  co_return co_await base::Blocking([&] { return l_.find_match(from, dst, stop); });
}

base::Task<SourceResolver::Step<std::vector<int32_t>>> SourceResolver::socketOwners(
    const std::shared_ptr<DoneSignal>& done, const std::string& src, const std::string& dst,
    const std::string& tuple, const std::string& conn_id) {
  std::vector<int32_t> pids;
  if (auto found = co_await findMatch(done, src, dst); found) {
    pids = std::move(*found);
  } else {
    // After done, a failure is most likely the requested stop, so it is neither logged nor
    // reported.
    if (done->closed()) co_return std::unexpected(proxyResult{});
    log::Error("PROXY [{}] slow path failed FindMatch {}: {}", conn_id, tuple,
               found.error().message());
  }
  // A failed look-up arrives here with an empty list as well, so it gets the same second chance
  // through the listener as one that found nothing.
  if (pids.empty()) {
    auto redirected = co_await ownersThroughListener(done, src, dst, tuple, conn_id);
    if (!redirected) co_return std::unexpected(std::move(redirected.error()));
    pids = std::move(*redirected);
  }
  if (pids.empty()) {
    std::string why =
        fmt::format("PROXY [{}] slow path returned no process IDs for {}", conn_id, tuple);
    // The finished text goes in as an argument, so braces in it are not read as format fields.
    log::Warn("{}", why);
    co_return std::unexpected(failed(std::move(why)));
  }
  // Several owners are not an error; slowSteps goes on with the first, so {42, 57} resolves to 42.
  if (pids.size() > 1) {
    log::Warn("PROXY [{}] slow path found more than one process ID: {}", conn_id,
              base::GoList(pids));
  }
  co_return pids;
}

// The proxy's own listener shows up as the reply source of the redirected connection: the
// owners are those of the original sources of its established entries to `dst`.
base::Task<SourceResolver::Step<std::vector<int32_t>>> SourceResolver::ownersThroughListener(
    const std::shared_ptr<DoneSignal>& done, const std::string& src, const std::string& dst,
    const std::string& tuple, const std::string& conn_id) {
  const std::string listen = fmt::format("127.0.0.1:{}", l_.listen_port);
  base::Result<std::vector<ConntrackEntry>> entries =
      base::Fail(notBuilt("the connection tracking look-up"));
  if (l_.match) entries = co_await base::Blocking([&] { return l_.match(listen, src, true); });
  if (!entries) {
    log::Error("PROXY [{}] slow path failed MatchReply {}: {}", conn_id, tuple,
               entries.error().message());
    co_return std::unexpected(failed(entries.error()));
  }
  // These point into `entries`, which must stay unchanged until the loop at the end is done.
  std::vector<const ConntrackEntry*> matches;
  size_t closed = 0;
  for (const auto& e : *entries) {
    if (e.established && fmt::format("{}:{}", e.orig_dst, e.orig_dst_port) == dst) {
      matches.push_back(&e);
    } else {
      ++closed;
    }
  }
  if (matches.empty()) {
    // Entries without a usable one are reported as closed, which stops Callback from waiting for
    // the fast path. No entries at all is an ordinary error, and the other path may still answer.
    if (closed > 0) {
      proxyResult r = failed(tuple + " closed");
      r.closed = true;
      co_return std::unexpected(std::move(r));
    }
    std::string why = fmt::format(
        "PROXY [{}] slow path failed MatchReply {}, no matching conntrack entries", conn_id, tuple);
    log::Warn("{}", why);
    co_return std::unexpected(failed(std::move(why)));
  }
  for (const ConntrackEntry* m : matches) {
    const std::string from = fmt::format("{}:{}", m->orig_src, m->orig_src_port);
    auto found = co_await findMatch(done, from, dst);
    if (found) co_return std::move(*found);
    if (done->closed()) co_return std::unexpected(proxyResult{});
  }
  // Each look-up failed; socketOwners turns the empty list into its "no process IDs" error.
  co_return std::vector<int32_t>{};
}

// A process in other namespaces than the host's belongs to the container of those namespaces.
proxyResult SourceResolver::namespaceContainer(const topology::NamespaceTuple& ns,
                                               const std::string& conn_id) const {
  base::Result<topology::ContainerPtr> c =
      l_.docker_container ? l_.docker_container(ns)
                          : base::Result<topology::ContainerPtr>(
                                base::Fail(notBuilt("the container look-up by namespaces")));
  // A look-up can succeed and still hold a null container, which becomes "unknown container" so
  // that no caller sees a null without an error.
  if (!c || !*c) {
    base::Error e = c ? base::Error("unknown container") : c.error();
    log::Error("PROXY [{}] slow path failed to find docker container from namespace tuple: {}",
               conn_id, e.message());
    return failed(std::move(e));
  }
  proxyResult r;
  r.container = std::move(*c);
  return r;
}

// The ancestor that defines the process's service, from the cache or looked up; the process
// itself, with the look-up's error, when that fails.
base::Task<SourceResolver::Step<SourceResolver::Ancestor>> SourceResolver::serviceAncestor(
    const std::shared_ptr<DoneSignal>& done, int32_t pid, const std::string& tuple,
    const std::string& conn_id, std::vector<std::string>& notes) {
  // The process starts as its own ancestor with no labels, which is what remains when there is no
  // map or the look-up fails.
  Ancestor a{pid, {}, std::nullopt};
  if (!l_.supers) {
    log::Warn("[{}] super tgid map is nil", conn_id);
  } else if (auto cached = l_.supers->Val(pid)) {
    a.tgid = cached->super;
    a.labels = std::move(cached->labels);
    notes.push_back(fmt::format("cached super pid={}", a.tgid));
  } else {
    if (done->closed()) co_return std::unexpected(proxyResult{});
    base::Result<SuperProcess> found = base::Fail(notBuilt("the process ancestry look-up"));
    if (l_.super) found = co_await base::Blocking([&] { return l_.super(pid); });
    if (found) {
      a.tgid = found->tgid;
      a.labels = std::move(found->labels);
      notes.push_back(fmt::format("super pid={} for {}", a.tgid, tuple));
    } else {
      log::Error("PROXY [{}] slow path failed to find super process ID for tgid={}: {}", conn_id,
                 pid, found.error().message());
      // Stored, not returned, so that slowSteps can still look for the container of the process
      // itself.
      a.error = found.error();
    }
  }
  co_return a;
}

// The first candidate's known process container, else one made for it in its namespaces.
base::Task<SourceResolver::Step<SourceResolver::ProcessContainer>> SourceResolver::processContainer(
    const std::vector<int32_t>& candidates, const topology::NamespaceTuple& init,
    const std::string& conn_id) {
  // Each candidate is looked up and, failing that, given a new container before the next is tried:
  // for {40, 42}, making one for 40 comes before looking up 42.
  for (int32_t candidate : candidates) {
    if (l_.process_container) {
      if (auto known = l_.process_container(candidate); known && *known) {
        co_return ProcessContainer{*known, false};
      }
    }
    base::Result<topology::ContainerPtr> made = base::Fail(notBuilt("the process container maker"));
    if (l_.new_process_container) {
      made = co_await base::Blocking([&]() -> base::Result<topology::ContainerPtr> {
        // The host's namespaces stand in when the candidate's own cannot be read.
        topology::NamespaceTuple of = init;
        if (l_.tgid_namespaces) {
          if (auto read = l_.tgid_namespaces(candidate); read.status) of = read.tuple;
        }
        return l_.new_process_container(candidate, of);
      });
    }
    if (!made || !*made) {
      log::Error("PROXY [{}] slow path failed to create new process container for pid={}: {}",
                 conn_id, candidate, made ? "no container" : made.error().message());
      continue;
    }
    // The true marks the container as new, so it is reported even when there are no labels to add.
    co_return ProcessContainer{*made, true};
  }
  log::Error("PROXY [{}] slow path failed to lookup/create process container for pid(s) {}",
             conn_id, base::GoList(candidates));
  co_return std::unexpected(failed(fmt::format(
      "failed to lookup/create process container for pids {}", base::GoList(candidates))));
}

// A container that is new or took new labels is reported, and its service and roles assigned.
base::Task<void> SourceResolver::reportProcessContainer(
    const ProcessContainer& found, const std::map<std::string, std::string>& labels, int32_t pid,
    const std::string& conn_id) {
  const auto& container = found.container;
  // Short-circuits on empty labels, so a known container found without ancestor labels counts as
  // unchanged.
  const bool changed = !labels.empty() && container->AddLabels(labels);
  if (!changed && !found.created) co_return;
  // Logs the process that owns the socket, which may differ from the one the container was made
  // for: tgid 42 can appear beside container p40.
  log::Info("[{}] process container event for tgid {}, container ID={} is new or modified", conn_id,
            pid, container->ID());
  // The event is sent only in host_only mode, and before roles are assigned; the assignment below
  // happens in either mode.
  if (l_.host_only && l_.send_container_event) {
    topology::EventPtr report = container->Info();
    co_await l_.send_container_event(std::move(report));
  }
  if (l_.assign_service_and_roles) co_await l_.assign_service_and_roles(container);
}

}  // namespace tollgate::agent
