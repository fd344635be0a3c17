// A top-level window of its own thread with a given title, answering the
// close request as a test needs: closing, staying open, or not taking
// messages at all (a hung application). Windows only; its source includes no
// project header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vlk::test {

enum TCloseBehaviour { cbCloses, cbStays, cbHangs };

class Win32TestWindow {
 public:
  Win32TestWindow(const std::u16string& ATitle, TCloseBehaviour ABehaviour);
  ~Win32TestWindow();
  Win32TestWindow(const Win32TestWindow&) = delete;
  Win32TestWindow& operator=(const Win32TestWindow&) = delete;

  bool Ready() const;        // the window was made
  uintptr_t Handle() const;  // its HWND
  bool Exists() const;       // it has not been destroyed
  bool CloseSeen() const;    // WM_CLOSE reached its window procedure
  // Lets a hung window's thread take messages again.
  void Release();

  struct State;  // shared with the window's thread and procedure

 private:
  std::unique_ptr<State> FState;
};

// What a window handle found on the desktop is (title, class, whose
// process), so that a test that finds another window than its own says
// what it saw.
std::string DescribeWindow(uintptr_t AWindow);

}  // namespace vlk::test
