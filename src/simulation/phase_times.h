#pragma once
// Time a frame spends in contact work, printed at the frame's end as
//   phase times: contact <ms> of frame <ms>; records <mean a pass>, active <mean a kernel>
// when the environment variable SORVEL_PHASE_TIMES is set to anything but
// "0"; otherwise every call costs one branch. The clock is the calling
// thread's wall clock; on cuda each scope drains the device first, so a
// timed run is slower than an untimed one.

namespace phase_times {

bool enabled();

// Adds its lifetime to the frame's contact time.
class ContactScope {
 public:
  ContactScope();
  ~ContactScope();
  ContactScope(const ContactScope&) = delete;
  ContactScope& operator=(const ContactScope&) = delete;

 private:
  double start_ = -1.0;
};

void begin_frame();
// One contact evaluation: the records of the list and those the kernels ran over.
void note_records(int records, int active);
void end_frame();

}  // namespace phase_times
