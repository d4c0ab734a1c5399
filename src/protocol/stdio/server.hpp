#pragma once
// A server program we start and own behind the request client, for a
// console or an image client: how it is started from a command line.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "protocol/client_interface.hpp"

namespace halvo::protocol::stdio {

// What the texts of a start call the server.
struct ServerRole {
    std::string_view needs_program;  // the whole text when argv is empty
    std::string_view starting;       // the context of a failure to start
};

// argv[0], looked up on env's PATH when it names no folder, with the rest as
// its arguments, under the request client; it inherits env and our working
// folder. Each failure is a chain in the role's words; one the system
// reported names argv[0] below them, and when no file is there, `if_missing`
// (how to get the program), if it is given, follows that name.
ChainResult<std::unique_ptr<Client>> start_server(std::vector<std::string> argv, platform::Env env,
                                                  const ServerRole& role, std::string_view if_missing = {});

}  // namespace halvo::protocol::stdio
