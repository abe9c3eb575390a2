#ifndef KESTRUNE_APP_SINGLE_INSTANCE_H_
#define KESTRUNE_APP_SINGLE_INSTANCE_H_

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace kestrune {

// One desktop app per user session. The first launch listens on a Unix socket
// ("kestrune-app" in $XDG_RUNTIME_DIR when that is a private directory of ours, else
// "kestrune-app-<uid>" in the temporary directory); a later launch finds it there, asks it
// to show its panel, and ends. A socket left by a process that is gone (nobody accepts on
// it) is replaced. GUI thread only.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    primary,    // this process listens: it is the app
    secondary,  // another instance was asked to show its panel: end this one
    alone,      // the socket could not be made: run without the guard
  };

  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
  ~SingleInstance() override;

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the socket, or hands the request to the instance that holds it.
  Role claim();

  static QString defaultSocketPath();

 signals:
  // A later launch asked this (primary) instance to show itself.
  void activationRequested();

 private:
  bool askRunningInstance();
  bool listen();
  void acceptRequests();

  QString path;
  int listener = -1;
  QSocketNotifier* notifier = nullptr;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_SINGLE_INSTANCE_H_
