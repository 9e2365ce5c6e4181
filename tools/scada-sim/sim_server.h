#pragma once
// The simulator's socket server: one thread, a poll loop over the listening socket and its
// clients (protocol: external/scada_runtime/scada_protocol.h). A client that sends garbage,
// never reads or disconnects mid-line harms nobody but itself.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "sim_tags.h"

class TSimServer {
 public:
  // Receives one line per event worth a log (program connected, write, close request ...).
  using TLog = std::function<void(const std::string&)>;

  TSimServer(TSimTagStore tags, TLog log);
  ~TSimServer();
  TSimServer(const TSimServer&) = delete;
  TSimServer& operator=(const TSimServer&) = delete;

  // Creates the socket. A stale socket file is replaced; a live simulator on the path or a
  // path that is not a socket is an error. false: error holds the reason.
  bool Listen(const std::string& path, std::string& error);
  // Serves until stopFd becomes readable (a pipe or eventfd), then closes every client and
  // removes the socket file.
  void Run(int stopFd);
  // For tests: once the first program's HELLO is answered the process stops itself
  // (SIGSTOP), as a runtime busy with its own start-up; SIGCONT resumes it.
  void StopAfterFirstHello() { stopAfterHello_ = true; }

  static constexpr size_t kMaxClients = 256;

  // What a new client that sent these bytes and then nothing more gets back, exactly as
  // over the socket (the client is not kept). For the fuzzer and tests.
  std::string Exchange(std::string_view bytes);

 private:
  struct TClient {
    std::string In, Out;
    bool Program = false;  // said HELLO: receives close requests
    bool Closing = false;  // drop once Out is sent
    int64_t Connection = 0;
    int64_t Pid = 0;
  };
  std::string Handle(TClient& client, std::string_view line);
  std::string Answer(TClient& client, const std::vector<std::string_view>& f);
  void Accept();
  bool ReadFrom(int fd, TClient& client);  // false: drop the client
  // Takes received bytes: answers every whole request line into client.Out; an over-long
  // line closes the client.
  void Consume(TClient& client, std::string_view bytes);
  bool WriteTo(int fd, TClient& client);   // false: drop the client
  void Drop(int fd);

  TSimTagStore tags_;
  TLog log_;
  int listenFd_ = -1;
  std::string path_;
  uint64_t inode_ = 0;
  int64_t nextConnection_ = 1;
  bool stopAfterHello_ = false;
  int helloFd_ = -1;  // the program whose HELLO answer must leave before the stop
  std::map<int, TClient> clients_;
};
