// Shapes with virtual dispatch, an override hierarchy and a small registry.
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace geometry {

// Builds the shapes named on the command line from a fixed name-to-factory map and prints a
// description of each. main reads the arguments as name and value pairs, looks each name up in
// registry(), and calls the matching factory with the parsed number. Unknown names are reported
// and skipped. describe() is built from the virtual name() and area(), so Square uses Rectangle's
// dimension suffix while reporting its own name.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual double area() const = 0;
  virtual std::string name() const = 0;
  // Subclasses override describe() only when the default text is not enough.
  virtual std::string describe() const { return name() + " with area " + std::to_string(area()); }
};

class Circle final : public Shape {
 public:
  explicit Circle(double radius) : radius_(radius) {}
  double area() const override { return M_PI * radius_ * radius_; }
  std::string name() const override { return "circle"; }

 private:
  double radius_;
};

class Rectangle : public Shape {
 public:
  Rectangle(double w, double h) : w_(w), h_(h) {}
  double area() const override { return w_ * h_; }
  std::string name() const override { return "rectangle"; }
  std::string describe() const override {
    // Appends width and height to the base text; Square(2) gives "square with area 4.000000
    // (2.000000 x 2.000000)".
    return Shape::describe() + " (" + std::to_string(w_) + " x " + std::to_string(h_) + ")";
  }

 protected:
  double w_, h_;
};

class Square final : public Rectangle {
 public:
  explicit Square(double side) : Rectangle(side, side) {}
  std::string name() const override { return "square"; }
};

using Factory = std::unique_ptr<Shape> (*)(double);

const std::map<std::string, Factory>& registry() {
  // Built once on the first call. Only circle and square are registered, so "rectangle" on the
  // command line counts as unknown.
  static const std::map<std::string, Factory> factories = {
      {"circle", [](double x) -> std::unique_ptr<Shape> { return std::make_unique<Circle>(x); }},
      {"square", [](double x) -> std::unique_ptr<Shape> { return std::make_unique<Square>(x); }},
  };
  return factories;
}

}  // namespace geometry

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<geometry::Shape>> shapes;
  // Steps by two so that argv[i] is a name and argv[i + 1] is its size; a trailing name with no
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    auto it = geometry::registry().find(argv[i]);
    if (it == geometry::registry().end()) {
      std::cerr << "unknown shape '" << argv[i] << "', ignoring it\n";
      continue;
    }
    shapes.push_back(it->second(std::stod(argv[i + 1])));
  }
  for (const auto& shape : shapes) std::cout << shape->describe() << '\n';
  // Exit status is 1 when no shape was built, including when no arguments were given.
  return shapes.empty() ? 1 : 0;
}
