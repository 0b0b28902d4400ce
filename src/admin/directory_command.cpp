/*
 * Creates a site in the mail server's directory and prints directory objects as indented text or
 * JSON. AddDirectoryCommand only declares the options; parsing stores an action in chosen, and
 * running that action calls InitDirectory, ListDirectory or ShowDirectoryObject. These three work
 * inside Reported, which turns a thrown std::exception into a message and exit code 1. PrintObject
 * and JsonObject format one object each and are shared by list and show, so a change to either
 * alters both commands.
 */
#include "admin/directory_command.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <ostream>

#include "common/json_text.h"
#include "exchange/directory.h"
#include "win32/accounts.h"

namespace orva::admin {
namespace {

using exchange::DirectoryObject;
using exchange::DirectoryValue;
using exchange::DirectoryValueType;

// The naming attributes every object shows before its stored ones.
constexpr std::string_view kShownFirst[] = {exchange::kObjClass, exchange::kCommonName,
                                            exchange::kObjDistName, exchange::kUsnCreated,
                                            exchange::kUsnChanged};

void PrintObject(const DirectoryObject& object, Console& console) {
  console.out << object.dn << '\n';
  auto line = [&](std::string_view name, const std::string& value) {
    console.out << fmt::format("    {:<24} {}\n", name, value);
  };
  // Takes only the first value of each naming attribute. front() needs a list that is not empty,
  // so a name belongs in kShownFirst only if Values yields at least one value for it.
  for (auto name : kShownFirst)
    line(name, exchange::DirectoryValueText(object.Values(name).front()));
  // An attribute with several values takes one line per value, the name repeated each time; one
  // without values prints nothing.
  for (const auto& a : object.attributes)
    for (const auto& v : a.values) line(a.name, exchange::DirectoryValueText(v));
}

// Booleans become bare JSON literals: the stored text "1" gives true, other text false. The other
// types are written as quoted strings.
std::string JsonValue(const DirectoryValue& value) {
  switch (value.type) {
    case DirectoryValueType::kBoolean:
      return value.data == "1" ? "true" : "false";
    default:
      return common::JsonStringFromLatin1(exchange::DirectoryValueText(value));
  }
}

// Attribute values go into an array even when there is just one, so a reader of the JSON meets a
// single shape: two values give "name": ["a", "b"]. The two USNs are bare numbers.
std::string JsonObject(const DirectoryObject& object) {
  std::string json = "{\"dn\": " + common::JsonStringFromLatin1(object.dn) +
                     ", \"class\": " + common::JsonStringFromLatin1(object.object_class) +
                     ", \"name\": " + common::JsonStringFromLatin1(object.Name()) +
                     fmt::format(", \"usnCreated\": {}, \"usnChanged\": {}", object.usn_created,
                                 object.usn_changed) +
                     ", \"attributes\": {";
  const char* separator = "";
  for (const auto& a : object.attributes) {
    json += separator + common::JsonStringFromLatin1(a.name) + ": [";
    const char* value_separator = "";
    for (const auto& v : a.values) {
      json += value_separator + JsonValue(v);
      value_separator = ", ";
    }
    json += "]";
    separator = ", ";
  }
  return json + "}}";
}

// Runs f; a failure is reported on stderr with exit code 1.
template <typename F>
int Reported(Console& console, F&& f) {
  // Exceptions not derived from std::exception pass through, and output written before the throw
  // stays written.
  try {
    return f();
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace

int InitDirectory(const std::string& organization, const std::string& site,
                  const std::string& server, Console& console) {
  return Reported(console, [&] {
    std::string name = server.empty() ? win32::ComputerName() : server;
    exchange::SiteInitResult result = exchange::Directory::InitSite(organization, site, name);
    // Objects made now and objects found in place come back in separate lists; the exit code is 0
    // either way.
    for (const auto& dn : result.created) console.out << "created  " << dn << '\n';
    for (const auto& dn : result.existing) console.out << "exists   " << dn << '\n';
    console.out << fmt::format("Directory: {}\n", exchange::Directory::DatabasePath());
    return 0;
  });
}

int ListDirectory(const std::string& object_class, bool json, Console& console) {
  return Reported(console, [&] {
    // The objects are fetched before anything is printed, so if the query throws, standard output
    // holds no half-open JSON array.
    auto objects = exchange::Directory::Objects(object_class);
    if (json) {
      console.out << "[";
      const char* separator = "";
      for (const auto& o : objects) {
        console.out << separator << JsonObject(o);
        separator = ",\n ";
      }
      console.out << "]\n";
      return 0;
    }
    // A blank line separates objects, with none after the last; an empty result prints nothing and
    // still returns 0.
    const char* separator = "";
    for (const auto& o : objects) {
      console.out << separator;
      PrintObject(o, console);
      separator = "\n";
    }
    return 0;
  });
}

int ShowDirectoryObject(const std::string& dn, bool json, Console& console) {
  return Reported(console, [&] {
    auto object = exchange::Directory::Find(dn);
    // A DN without an object is reported here directly, not by an exception, with the same exit
    // code 1 as a failure.
    if (!object) {
      console.err << fmt::format("ERROR: there is no object {}\n", dn);
      return 1;
    }
    if (json) {
      console.out << JsonObject(*object) << '\n';
    } else {
      PrintObject(*object, console);
    }
    return 0;
  });
}

void AddDirectoryCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* directory = app.add_subcommand("directory", "The mail server's directory");
  directory->require_subcommand(1);

  struct InitOptions {
    std::string organization, site, server;
  };
  // CLI11 keeps references to the option variables and fills them in while parsing, after this
  // function has returned. The shared pointer captured by the callback keeps them alive until the
  // action has run. chosen is captured by reference and must outlive the parse.
  auto init_options = std::make_shared<InitOptions>();
  auto* init = directory->add_subcommand(
      "init", "Create the organisation, the site with its Configuration container and the server");
  init->add_option("--organization", init_options->organization, "The organisation (/o=ORG)")
      ->required();
  init->add_option("--site", init_options->site, "The site (/o=ORG/ou=SITE)")->required();
  init->add_option("--server", init_options->server,
                   "The server's Computer object (default: this computer's name)");
  init->callback([&chosen, init_options] {
    chosen = [init_options] {
      Console console = StandardConsole();
      return InitDirectory(init_options->organization, init_options->site, init_options->server,
                           console);
    };
  });

  struct ListOptions {
    std::string object_class;
    bool json = false;
  };
  auto list_options = std::make_shared<ListOptions>();
  auto* list =
      directory->add_subcommand("list", "List the objects, oldest first, with their attributes");
  list->add_option("--class", list_options->object_class, "Only objects of this class");
  list->add_flag("--json", list_options->json, "Print the objects as a JSON array");
  list->callback([&chosen, list_options] {
    chosen = ReadingOnly([list_options] {
      Console console = StandardConsole();
      return ListDirectory(list_options->object_class, list_options->json, console);
    });
  });

  struct ShowOptions {
    std::string dn;
    bool json = false;
  };
  auto show_options = std::make_shared<ShowOptions>();
  auto* show = directory->add_subcommand("show", "Show one object with all its attributes");
  show->add_option("DN", show_options->dn, "The object's distinguished name")->required();
  show->add_flag("--json", show_options->json, "Print the object as JSON");
  show->callback([&chosen, show_options] {
    chosen = ReadingOnly([show_options] {
      Console console = StandardConsole();
      return ShowDirectoryObject(show_options->dn, show_options->json, console);
    });
  });
}

}  // namespace orva::admin
