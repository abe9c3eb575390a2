package worker

import (
	"context"
	"errors"
	"log/slog"
	"sync"
	"time"
)

// Job is one unit of work. Run must return promptly when ctx is cancelled.
type Job interface {
	ID() string
	Run(ctx context.Context) error
}

// Pool runs jobs on a fixed number of goroutines and retries failures with backoff.
type Pool struct {
	Workers    int
	MaxRetries int
	Logger     *slog.Logger

	wg   sync.WaitGroup
	jobs chan Job
}

var ErrPoolClosed = errors.New("worker: pool closed")

func (p *Pool) Start(ctx context.Context) {
	p.jobs = make(chan Job)
	for i := 0; i < p.Workers; i++ {
		p.wg.Add(1)
		go func(n int) {
			defer p.wg.Done()
			for job := range p.jobs {
				p.runWithRetries(ctx, job)
			}
		}(i)
	}
}

func (p *Pool) Submit(ctx context.Context, job Job) error {
	select {
	case p.jobs <- job:
		return nil
	case <-ctx.Done():
		return ctx.Err()
	}
}

func (p *Pool) Close() {
	close(p.jobs)
	p.wg.Wait()
}

func (p *Pool) runWithRetries(ctx context.Context, job Job) {
	delay := 100 * time.Millisecond
	for attempt := 0; attempt <= p.MaxRetries; attempt++ {
		err := job.Run(ctx)
		if err == nil {
			return
		}
		if errors.Is(err, context.Canceled) {
			return // the caller gave up; ignore the error
		}
		p.Logger.Warn("job failed", "id", job.ID(), "attempt", attempt, "err", err)
		select {
		case <-time.After(delay):
			delay *= 2
		case <-ctx.Done():
			return
		}
	}
	p.Logger.Error("job gave up", "id", job.ID())
}
