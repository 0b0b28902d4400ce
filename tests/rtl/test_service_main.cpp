// A small service for the whole-program tests of the service application: "OrvaTest", whose
// handlers append their names to calls.log in the machine folder and fail while a file named
// refuse-HANDLER (refuse-start, refuse-pause, ...) is there; throw-HANDLER makes one raise.
// slow-HANDLER makes one last, reporting progress, until that file goes (30 s at most). Install
// reads "/ServiceStartName=" and "/Password=" as the real service does.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/service.h"
#include "win32/machine.h"

namespace {

bool Exists(const std::string& file) {
  struct stat st {};
  return stat(orva::win32::MachineFile(file).c_str(), &st) == 0;
}

void Record(const std::string& text) {
  std::ofstream(orva::win32::MachineFile("calls.log"), std::ios::app) << text << '\n';
}

std::function<void(orva::rtl::TService&, bool&)> Handler(std::string name) {
  return [name](orva::rtl::TService& service, bool& result) {
    Record(name);
    // slow-HANDLER: a long transition that shows its progress, until the test removes the file
    // (it has seen what it waits for; a loaded machine may take long to look) or 30 s passed.
    for (int i = 0; i < 600 && Exists("slow-" + name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      service.ReportStatus();
    }
    if (Exists("throw-" + name)) throw orva::rtl::Exception("the " + name + " handler raised");
    result = !Exists("refuse-" + name);
  };
}

class TTestService : public orva::rtl::TService {
 public:
  TTestService() : TService("OrvaTest") {
    DisplayName = "Orva Test Service";
    OnStart = Handler("start");
    OnStop = Handler("stop");
    OnPause = Handler("pause");
    OnContinue = Handler("continue");
    BeforeInstall = [](TService& s) {
      Record("before-install");
      for (const auto& a : arguments) {
        if (a.rfind("/ServiceStartName=", 0) == 0) s.ServiceStartName = a.substr(18);
        if (a.rfind("/Password=", 0) == 0) s.Password = a.substr(10);
      }
      if (Exists("throw-before-install")) throw orva::rtl::Exception("no installing today");
    };
    AfterInstall = [](TService&) { Record("after-install"); };
    BeforeUninstall = [](TService&) { Record("before-uninstall"); };
    AfterUninstall = [](TService&) { Record("after-uninstall"); };
  }
  orva::rtl::TServiceController GetServiceController() override { return &ServiceController; }

  static inline std::vector<std::string> arguments;

 private:
  static void ServiceController(orva::win32::DWORD code) {
    orva::rtl::Application.Service()->Controller(code);
  }
};

}  // namespace

// --send-control SOCKET CODE: one control exchange by hand, printing the answer, so a test can
// speak to the control socket as another user.
int SendControl(const char* path, orva::win32::DWORD code) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 2;
  }
  orva::win32::DWORD answer = 0;
  if (write(fd, &code, sizeof code) != sizeof code ||
      read(fd, &answer, sizeof answer) != sizeof answer) {
    std::perror("exchange");
    return 2;
  }
  std::printf("%u\n", answer);
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--send-control") == 0) {
    return SendControl(argv[2], static_cast<orva::win32::DWORD>(std::atoi(argv[3])));
  }
  TTestService::arguments.assign(argv + 1, argv + argc);
  orva::rtl::Application.Initialize();
  orva::rtl::Application.CreateForm(std::make_unique<TTestService>());
  int rc = orva::rtl::Application.Run(argc, argv);
  orva::rtl::Application.Free();
  return rc;
}
