# The README's two commands. Each installs what is missing (scripts/setup.sh,
# idempotent), configures and builds into build/, then runs the app or the tests.
BUILD_DIR := build
JOBS := $(shell nproc 2>/dev/null || echo 2)

define prepare
	bash scripts/setup.sh
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)
endef

.PHONY: run test

run:
	$(prepare)
	./$(BUILD_DIR)/talvern

test:
	$(prepare)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
